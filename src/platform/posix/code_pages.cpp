#include "platform/posix/code_pages.h"

#include <string.h>

// Each Windows code page a locale's charset may stand for, under the names
// the C library's charmaps and locales give that charset. Where Windows'
// code page extends the charset (874 of TIS-620, 936 of GB2312, 949 of
// EUC-KR, 950 of Big5-HKSCS's Big5 part), the code page is used, as a
// Windows machine of that language has it.
static const CodePage kCodePages[] = {
    {{"utf8"}, 65001, "UTF-8", 0},
    {{"iso88591", "latin1"}, 28591, "ISO-8859-1", 0},
    {{"iso88592", "latin2"}, 28592, "ISO-8859-2", 0},
    {{"iso88593", "latin3"}, 28593, "ISO-8859-3", 0},
    {{"iso88594", "latin4"}, 28594, "ISO-8859-4", 0},
    {{"iso88595"}, 28595, "ISO-8859-5", 0},
    {{"iso88596"}, 28596, "ISO-8859-6", 0},
    {{"iso88597"}, 28597, "ISO-8859-7", 0},
    {{"iso88598"}, 28598, "ISO-8859-8", 0},
    {{"iso88599", "latin5"}, 28599, "ISO-8859-9", 0},
    {{"iso885913", "latin7"}, 28603, "ISO-8859-13", 0},
    {{"iso885915", "latin9"}, 28605, "ISO-8859-15", 0},
    {{"koi8r"}, 20866, "KOI8-R", 0},
    {{"koi8u"}, 21866, "KOI8-U", 0},
    {{"cp1250", "windows1250"}, 1250, "windows-1250", 0},
    {{"cp1251", "windows1251"}, 1251, "windows-1251", 0},
    {{"cp1252", "windows1252"}, 1252, "windows-1252", 0},
    {{"cp1253", "windows1253"}, 1253, "windows-1253", 0},
    {{"cp1254", "windows1254"}, 1254, "windows-1254", 0},
    {{"cp1255", "windows1255"}, 1255, "windows-1255", 0},
    {{"cp1256", "windows1256"}, 1256, "windows-1256", 0},
    {{"cp1257", "windows1257"}, 1257, "windows-1257", 0},
    {{"cp1258", "windows1258"}, 1258, "windows-1258", 0},
    {{"tis620", "cp874", "windows874"}, 874, "windows-874-2000", 0},
    // ICU has no Shift-JIS table that keeps the C0 controls and DEL; this
    // one is Windows' table but for those three, which the reader restores.
    {{"sjis", "shiftjis", "cp932", "windows31j", "mskanji"}, 932, "ibm-943_P15A-2003", 1},
    {{"eucjp"}, 20932, "EUC-JP", 0},
    {{"iso2022jp"}, 50220, "ISO_2022,locale=ja,version=0", 0},
    {{"gb2312", "euccn", "gbk", "cp936", "windows936"}, 936, "windows-936-2000", 0},
    {{"gb18030"}, 54936, "gb18030", 0},
    {{"euckr", "cp949", "uhc"}, 949, "windows-949-2000", 0},
    {{"big5", "big5hkscs", "cp950"}, 950, "windows-950-2000", 0},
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
