// UTF-16 scanning shared by the core and the backends that convert text
// themselves: surrogate tests and a word-at-a-time ASCII run. No system
// header; plain inline functions.
#ifndef ZENTOR_UTF16_SCAN_H
#define ZENTOR_UTF16_SCAN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/platform.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the ASCII copy packs bytes for a little-endian machine");

inline bool utf16_is_high_surrogate(zchar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool utf16_is_low_surrogate(zchar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// ASCII here means units 1 to 0x7F: the terminator ends a run.
inline bool utf16_is_ascii(zchar unit) { return static_cast<unsigned>(unit) - 1u < 0x7Fu; }

// Four UTF-16 units at once. An aligned 8-byte word never straddles a page,
// so reading the whole word that holds the terminator cannot fault, as in
// the C library's own string scans; the sanitizer is told to allow it.
typedef uint64_t __attribute__((may_alias)) utf16_word;

// 1 when all four units of word are ASCII: no bit above 0x7F and no zero unit.
inline bool utf16_four_ascii(uint64_t word) {
  const uint64_t high = 0xFF80FF80FF80FF80ull;
  const uint64_t ones = 0x0001000100010001ull;
  const uint64_t signs = 0x8000800080008000ull;
  return (word & high) == 0 && ((word - ones) & ~word & signs) == 0;
}

// Copies (or, with out null, counts) the ASCII units at the start of text
// as bytes, at most limit of them; returns how many.
__attribute__((no_sanitize_address)) inline size_t utf16_ascii_run(const zchar* text,
                                                                    char* out,
                                                                    size_t limit) {
  size_t k = 0;
  while (k < limit && (reinterpret_cast<uintptr_t>(text + k) & 7) != 0) {
    if (!utf16_is_ascii(text[k])) return k;
    if (out != nullptr) out[k] = static_cast<char>(text[k]);
    ++k;
  }
  while (limit - k >= 4) {
    uint64_t word = *reinterpret_cast<const utf16_word*>(text + k);
    if (!utf16_four_ascii(word)) break;
    if (out != nullptr) {
      // The low byte of each unit, in memory order on a little-endian machine.
      uint32_t bytes = static_cast<uint32_t>((word & 0xFF) | ((word >> 8) & 0xFF00) |
                                             ((word >> 16) & 0xFF0000) |
                                             ((word >> 24) & 0xFF000000));
      memcpy(out + k, &bytes, 4);
    }
    k += 4;
  }
  while (k < limit && utf16_is_ascii(text[k])) {
    if (out != nullptr) out[k] = static_cast<char>(text[k]);
    ++k;
  }
  return k;
}

#endif
