#include "record/utf8_text.h"

static bool is_high_surrogate(zchar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
static bool is_low_surrogate(zchar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Runs of ASCII (units 1 to 0x7F) are counted by a loop of one comparison
// per unit; everything else, the terminator included, leaves it.
size_t Utf8LengthOfWide(const zchar* text) {
  size_t length = 0;
  size_t i = 0;
  for (;;) {
    size_t start = i;
    while (static_cast<unsigned>(text[i]) - 1u < 0x7Fu) ++i;
    length += i - start;
    zchar unit = text[i];
    if (unit == 0) break;
    if (unit < 0x800) {
      length += 2;
    } else if (is_high_surrogate(unit) && is_low_surrogate(text[i + 1])) {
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
