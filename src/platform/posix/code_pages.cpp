#include "platform/posix/code_pages.h"

#include <string.h>

// Each Windows code page a locale's charset may stand for, under the names
// the C library's charmaps and locales give that charset. Where Windows'
// code page extends the charset (874 of TIS-620, 936 of GB2312, 949 of
// EUC-KR, 950 of Big5-HKSCS's Big5 part), the code page is used, as a
// Windows machine of that language has it.
static const CodePage kCodePages[] = {
    {{"utf8"}, "UTF-8", 65001, 0},
    {{"iso88591", "latin1"}, "ISO-8859-1", 28591, 0},
    {{"iso88592", "latin2"}, "ISO-8859-2", 28592, 0},
    {{"iso88593", "latin3"}, "ISO-8859-3", 28593, 0},
    {{"iso88594", "latin4"}, "ISO-8859-4", 28594, 0},
    {{"iso88595"}, "ISO-8859-5", 28595, 0},
    {{"iso88596"}, "ISO-8859-6", 28596, 0},
    {{"iso88597"}, "ISO-8859-7", 28597, 0},
    {{"iso88598"}, "ISO-8859-8", 28598, 0},
    {{"iso88599", "latin5"}, "ISO-8859-9", 28599, 0},
    {{"iso885913", "latin7"}, "ISO-8859-13", 28603, 0},
    {{"iso885915", "latin9"}, "ISO-8859-15", 28605, 0},
    {{"koi8r"}, "KOI8-R", 20866, 0},
    {{"koi8u"}, "KOI8-U", 21866, 0},
    {{"cp1250", "windows1250"}, "windows-1250", 1250, 0},
    {{"cp1251", "windows1251"}, "windows-1251", 1251, 0},
    {{"cp1252", "windows1252"}, "windows-1252", 1252, 0},
    {{"cp1253", "windows1253"}, "windows-1253", 1253, 0},
    {{"cp1254", "windows1254"}, "windows-1254", 1254, 0},
    {{"cp1255", "windows1255"}, "windows-1255", 1255, 0},
    {{"cp1256", "windows1256"}, "windows-1256", 1256, 0},
    {{"cp1257", "windows1257"}, "windows-1257", 1257, 0},
    {{"cp1258", "windows1258"}, "windows-1258", 1258, 0},
    {{"tis620", "cp874", "windows874"}, "windows-874-2000", 874, 0},
    // Every Shift-JIS table of ICU moves 0x1A, 0x1C and 0x7F; this one is
    // Windows' table but for those three, which the reader puts back.
    {{"sjis", "shiftjis", "cp932", "windows31j", "mskanji"}, "ibm-943_P15A-2003", 932, 1},
    {{"eucjp"}, "EUC-JP", 20932, 0},
    {{"iso2022jp"}, "ISO_2022,locale=ja,version=0", 50220, 0},
    {{"gb2312", "euccn", "gbk", "cp936", "windows936"}, "windows-936-2000", 936, 0},
    {{"gb18030"}, "gb18030", 54936, 0},
    {{"euckr", "cp949", "uhc"}, "windows-949-2000", 949, 0},
    {{"big5", "big5hkscs", "cp950"}, "windows-950-2000", 950, 0},
};

const CodePage* code_page_table(size_t* count) {
  *count = sizeof kCodePages / sizeof kCodePages[0];
  return kCodePages;
}

// Writes the normalised codeset into out (capacity bytes); 0 when it does
// not fit.
static int normalise_codeset(const char* codeset, char* out, size_t capacity) {
  size_t used = 0;
  int digits_only = 1;
  for (const char* p = codeset; *p != '\0'; ++p) {
    char c = *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') digits_only = 0;
    if ((c < 'a' || c > 'z') && (c < '0' || c > '9')) continue;
    if (used + 1 >= capacity) return 0;
    out[used++] = c;
  }
  out[used] = '\0';
  if (!digits_only || used == 0) return 1;
  if (used + 4 > capacity) return 0;
  memmove(out + 3, out, used + 1);
  memcpy(out, "iso", 3);
  return 1;
}

const CodePage* code_page_for_codeset(const char* codeset) {
  char name[64];
  if (codeset == nullptr || !normalise_codeset(codeset, name, sizeof name)) return nullptr;
  for (const CodePage& page : kCodePages) {
    for (const char* known : page.names) {
      if (known != nullptr && strcmp(known, name) == 0) return &page;
    }
  }
  return nullptr;
}
