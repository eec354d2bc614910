#include "record/utf8_text.h"

#include <stdint.h>

static bool is_high_surrogate(zchar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
static bool is_low_surrogate(zchar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Four UTF-16 units at once. An aligned 8-byte word never straddles a page,
// so reading the whole word that holds the terminator cannot fault, as in
// the C library's own string scans; the sanitizer is told to allow it.
typedef uint64_t __attribute__((may_alias)) unit_word;

static bool is_ascii_unit(zchar unit) { return static_cast<unsigned>(unit) - 1u < 0x7Fu; }

// 1 when all four units are ASCII (1 to 0x7F): no bit above 0x7F and no
// zero unit.
static bool four_ascii_units(uint64_t word) {
  const uint64_t high = 0xFF80FF80FF80FF80ull;
  const uint64_t ones = 0x0001000100010001ull;
  const uint64_t signs = 0x8000800080008000ull;
  return (word & high) == 0 && ((word - ones) & ~word & signs) == 0;
}

// The count of ASCII units at the start of text.
__attribute__((no_sanitize_address)) static size_t ascii_run(const zchar* text) {
  size_t i = 0;
  while ((reinterpret_cast<uintptr_t>(text + i) & 7) != 0) {
    if (!is_ascii_unit(text[i])) return i;
    ++i;
  }
  while (four_ascii_units(*reinterpret_cast<const unit_word*>(text + i))) i += 4;
  while (is_ascii_unit(text[i])) ++i;
  return i;
}

size_t Utf8LengthOfWide(const zchar* text) {
  size_t length = 0;
  size_t i = 0;
  for (;;) {
    size_t run = ascii_run(text + i);
    i += run;
    length += run;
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
