#include "record/utf8_text.h"

#include <stdint.h>

#include "platform/utf16_scan.h"

size_t Utf8LengthAndUnits(const zchar* text, size_t* units) {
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
      // The pair's second unit; the common step below passes the first.
      ++i;
    } else {
      length += 3;
    }
    ++i;
  }
  *units = i;
  return length;
}

size_t Utf8UnitsFitting(const zchar* text, size_t units, size_t capacity, size_t* bytes) {
  size_t used = 0;
  size_t i = 0;
  while (i < units && used < capacity) {
    size_t room = capacity - used;
    // An ASCII unit takes one byte, so units and room limit the run alike.
    size_t run = utf16_ascii_run(text + i, nullptr, units - i < room ? units - i : room);
    i += run;
    used += run;
    if (i == units || used == capacity) break;
    zchar unit = text[i];
    size_t width = 3, take = 1;
    if (unit < 0x80) {
      width = 1;
    } else if (unit < 0x800) {
      width = 2;
    } else if (utf16_is_high_surrogate(unit) && i + 1 < units &&
               utf16_is_low_surrogate(text[i + 1])) {
      width = 4;
      take = 2;
    }
    // With "a", U+00E9, U+20AC and capacity 5, three bytes are used, U+20AC needs three more, and
    // the result is 2 units.
    if (width > capacity - used) break;
    used += width;
    i += take;
  }
  *bytes = used;
  return i;
}

char* WideToUtf8(const zchar* text) {
  if (text == nullptr) return nullptr;
  int size = plat_utf16_to_utf8(text, nullptr, 0);
  // The size counts the terminator, so even empty text gives 1.
  if (size <= 0) return nullptr;
  char* utf8 = static_cast<char*>(plat_heap_alloc(static_cast<size_t>(size)));
  if (utf8 == nullptr) return nullptr;
  if (plat_utf16_to_utf8(text, utf8, size) == 0) {
    plat_heap_free(utf8);
    return nullptr;
  }
  return utf8;
}
