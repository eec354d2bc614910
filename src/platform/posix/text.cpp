#include <stdlib.h>
#include <string.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include "platform/platform.h"
#include "platform/posix/code_pages.h"
#include "platform/posix/machine_root.h"
#include "platform/utf16_scan.h"

enum { LANG_CAPACITY = 256 };

static const UChar kReplacement = 0xFFFD;

// The UTF-8 bytes of the character at text[*i], moving *i past it: a pair
// of surrogates is one character of four bytes, a lone one U+FFFD. No unit
// at or after end is read; a zero-terminated text passes SIZE_MAX.
static int utf8_of_character(const zchar* text, size_t* i, size_t end, char bytes[4]) {
  uint32_t code = text[*i];
  *i += 1;
  if (utf16_is_high_surrogate(static_cast<zchar>(code)) && *i < end &&
      utf16_is_low_surrogate(text[*i])) {
    code = 0x10000 + ((code - 0xD800) << 10) + (text[*i] - 0xDC00u);
    *i += 1;
  } else if (code >= 0xD800 && code <= 0xDFFF) {
    code = kReplacement;
  }
  if (code < 0x80) {
    bytes[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code >> 6));
    bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (code >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (code >> 18));
  bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

// Counts in the manner of the Windows converters: the terminator is part of
// the text, capacity 0 asks for the size, and too little room fails. One
// pass of our own; runs of ASCII are copied without further checks.
int plat_utf16_to_utf8(const zchar* text, char* out, int capacity) {
  if (text == nullptr || capacity < 0 || (capacity > 0 && out == nullptr)) return 0;
  const size_t room = capacity == 0 ? INT32_MAX : static_cast<size_t>(capacity);
  size_t used = 0;
  size_t i = 0;
  for (;;) {
    // A run of ASCII (units 1 to 0x7F) within the room left for it.
    size_t k = utf16_ascii_run(text + i, capacity != 0 ? out + used : nullptr, room - 1 - used);
    i += k;
    used += k;
    if (text[i] == 0) break;
    char bytes[4];
    int take = utf8_of_character(text, &i, SIZE_MAX, bytes);
    if (used + static_cast<size_t>(take) + 1 > room) return 0;
    if (capacity != 0) memcpy(out + used, bytes, static_cast<size_t>(take));
    used += static_cast<size_t>(take);
  }
  if (capacity != 0) out[used] = '\0';
  return static_cast<int>(used + 1);
}

// The same conversion over exactly units units, with no terminator on
// either side.
int plat_utf16_to_utf8_part(const zchar* text, int units, char* out, int capacity) {
  if (text == nullptr || out == nullptr || units < 1 || capacity < 1) return 0;
  const size_t end = static_cast<size_t>(units);
  const size_t room = static_cast<size_t>(capacity);
  size_t used = 0;
  size_t i = 0;
  while (i < end) {
    size_t limit = end - i < room - used ? end - i : room - used;
    size_t k = utf16_ascii_run(text + i, out + used, limit);
    i += k;
    used += k;
    if (i == end) break;
    char bytes[4];
    int take = utf8_of_character(text, &i, end, bytes);
    if (used + static_cast<size_t>(take) > room) return 0;
    memcpy(out + used, bytes, static_cast<size_t>(take));
    used += static_cast<size_t>(take);
  }
  return static_cast<int>(used);
}

// Every byte sequence the code page cannot map becomes one U+FFFD, whatever
// substitute the converter's own table names.
static void U_CALLCONV replace_unmappable(const void*, UConverterToUnicodeArgs* args, const char*,
                                          int32_t, UConverterCallbackReason reason,
                                          UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

// ICU's Shift-JIS table gives 0x1A as U+001C, 0x1C as U+007F and 0x7F as
// U+001A, as IBM's PC code pages do; Windows maps the three to themselves.
// No other byte gives those units, so they are put back after conversion.
static void restore_controls(zchar* units, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (units[i] == 0x1C) {
      units[i] = 0x1A;
    } else if (units[i] == 0x7F) {
      units[i] = 0x1C;
    } else if (units[i] == 0x1A) {
      units[i] = 0x7F;
    }
  }
}

// The ANSI code page is the one the codeset in the machine's LANG stands
// for; UTF-8 when LANG names none, or one the backend does not support.
// *exchanges_controls says whether the output needs restore_controls.
static UConverter* open_ansi_converter(int* exchanges_controls) {
  char lang[LANG_CAPACITY];
  char locale[LANG_CAPACITY];
  char codeset[LANG_CAPACITY] = "";
  if (!machine_lang(lang, sizeof lang) ||
      !split_lang(lang, locale, sizeof locale, codeset, sizeof codeset))
    codeset[0] = '\0';
  const CodePage* page = code_page_for_codeset(codeset);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(page != nullptr ? page->converter : "UTF-8", &status);
  if (U_FAILURE(status)) return nullptr;
  ucnv_setToUCallBack(converter, replace_unmappable, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    ucnv_close(converter);
    return nullptr;
  }
  *exchanges_controls = page != nullptr && page->exchanges_controls;
  return converter;
}

// Units of the converted text, terminator included; 0 on failure or when
// out (capacity units; 0 asks for the size) has too little room.
static int convert_ansi(UConverter* converter, const char* text, size_t bytes, zchar* out,
                        int capacity) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(converter, reinterpret_cast<UChar*>(out), capacity, text,
                                 static_cast<int32_t>(bytes), &status);
  if (capacity == 0 && status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
  if (U_FAILURE(status) || length >= INT32_MAX) return 0;
  if (capacity > 0 && length + 1 > capacity) return 0;
  if (capacity > 0) out[length] = 0;
  return length + 1;
}

int plat_ansi_to_utf16(const char* text, zchar* out, int capacity) {
  if (text == nullptr || capacity < 0 || (capacity > 0 && out == nullptr)) return 0;
  size_t bytes = strlen(text);
  if (bytes >= INT32_MAX) return 0;
  int exchanges_controls = 0;
  UConverter* converter = open_ansi_converter(&exchanges_controls);
  if (converter == nullptr) return 0;
  int result = convert_ansi(converter, text, bytes, out, capacity);
  ucnv_close(converter);
  if (result > 0 && capacity > 0 && exchanges_controls)
    restore_controls(out, static_cast<size_t>(result - 1));
  return result;
}

// The converter keeps what a piece leaves unfinished (a character cut by
// the piece's room, a code page's shift state) for the next piece.
struct PlatAnsiText {
  UConverter* converter;
  int exchanges_controls;  // restore_controls applies to each piece
  const char* next;        // the first byte not yet converted
  const char* end;         // the terminator
};

int plat_ansi_text_open(const char* text, PlatAnsiText** ansi) {
  if (text == nullptr || ansi == nullptr) return 0;
  size_t bytes = strlen(text);
  if (bytes >= INT32_MAX) return 0;
  PlatAnsiText* opened = static_cast<PlatAnsiText*>(calloc(1, sizeof *opened));
  if (opened == nullptr) return 0;
  opened->converter = open_ansi_converter(&opened->exchanges_controls);
  if (opened->converter == nullptr) {
    free(opened);
    return 0;
  }
  opened->next = text;
  opened->end = text + bytes;
  *ansi = opened;
  return 1;
}

// The whole rest of the text is offered each time, as its last chunk: the
// converter stops when out is full and keeps any units it could not place.
int plat_ansi_text_read(PlatAnsiText* ansi, zchar* out, int capacity, int* units) {
  if (ansi == nullptr || out == nullptr || units == nullptr || capacity < PLAT_ANSI_PIECE_MIN)
    return 0;
  UChar* target = reinterpret_cast<UChar*>(out);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_toUnicode(ansi->converter, &target, target + capacity, &ansi->next, ansi->end, nullptr, 1,
                 &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
  if (U_FAILURE(status)) return 0;
  *units = static_cast<int>(target - reinterpret_cast<UChar*>(out));
  if (ansi->exchanges_controls) restore_controls(out, static_cast<size_t>(*units));
  return 1;
}

void plat_ansi_text_close(PlatAnsiText* ansi) {
  if (ansi == nullptr) return;
  ucnv_close(ansi->converter);
  free(ansi);
}
