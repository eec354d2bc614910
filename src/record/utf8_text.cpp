#include "record/utf8_text.h"

#include <stdint.h>

#include "platform/utf16_scan.h"

size_t Utf8LengthOfWide(const zchar* text) {
  size_t length = 0;
  size_t i = 0;
  for (;;) {
    size_t run = utf16_ascii_run(text + i, nullptr, SIZE_MAX);
    i += run;
    length += run;
    zchar unit = text[i];
    if (unit == 0) break;
    if (unit < 0x800) {
      length += 2;
    } else if (utf16_is_high_surrogate(unit) && utf16_is_low_surrogate(text[i + 1])) {
      length += 4;
      ++i;
    } else {
      length += 3;
    }
    ++i;
  }
  return length;
}

char* WideToUtf8(const zchar* text) {
  if (text == nullptr) return nullptr;
  int size = plat_utf16_to_utf8(text, nullptr, 0);
  if (size <= 0) return nullptr;
  char* utf8 = static_cast<char*>(plat_heap_alloc(static_cast<size_t>(size)));
  if (utf8 == nullptr) return nullptr;
  if (plat_utf16_to_utf8(text, utf8, size) == 0) {
    plat_heap_free(utf8);
    return nullptr;
  }
  return utf8;
}

char* WideToUtf8OfLength(const zchar* text, size_t length) {
  if (text == nullptr || length >= 2147483647) return nullptr;
  int size = static_cast<int>(length + 1);
  char* utf8 = static_cast<char*>(plat_heap_alloc(length + 1));
  if (utf8 == nullptr) return nullptr;
  if (plat_utf16_to_utf8(text, utf8, size) != size) {
    plat_heap_free(utf8);
    return nullptr;
  }
  return utf8;
}
