// UTF-16 scanning shared by the core and the backends that convert text
// themselves: surrogate tests and a word-at-a-time ASCII run. No system
// header; plain inline functions.
#ifndef ZENTOR_UTF16_SCAN_H
#define ZENTOR_UTF16_SCAN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/platform.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the ASCII copy packs bytes for a little-endian machine");

inline bool utf16_is_high_surrogate(zchar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool utf16_is_low_surrogate(zchar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// ASCII here means units 1 to 0x7F: the terminator ends a run.
inline bool utf16_is_ascii(zchar unit) { return static_cast<unsigned>(unit) - 1u < 0x7Fu; }

// Four UTF-16 units at once. An aligned 8-byte word never straddles a page,
// so reading the whole word that holds the terminator cannot fault, as in
// the C library's own string scans; the sanitizers are told to allow it
// (ThreadSanitizer too, for the blocks, which reach past the 8-byte word
// that holds the terminator).
typedef uint64_t __attribute__((may_alias)) utf16_word;

#define ZENTOR_READS_PAST_TERMINATOR __attribute__((no_sanitize("address", "thread")))

// 1 when all four units of word are ASCII: no bit above 0x7F and no zero unit.
inline bool utf16_four_ascii(uint64_t word) {
  const uint64_t high = 0xFF80FF80FF80FF80ull;
  const uint64_t ones = 0x0001000100010001ull;
  const uint64_t signs = 0x8000800080008000ull;
  return (word & high) == 0 && ((word - ones) & ~word & signs) == 0;
}

#if defined(__SSE2__)
// Sixteen units at a time from 32-byte aligned blocks, which never straddle
// a page either; stops before the first block that holds a unit that is
// not ASCII, and leaves that block to the word-at-a-time loop below.
ZENTOR_READS_PAST_TERMINATOR inline size_t utf16_ascii_blocks(const zchar* text, char* out,
                                                              size_t limit) {
  size_t k = 0;
  while (k < limit && (reinterpret_cast<uintptr_t>(text + k) & 31) != 0) {
    if (!utf16_is_ascii(text[k])) return k;
    if (out != nullptr) out[k] = static_cast<char>(text[k]);
    ++k;
  }
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  while (limit - k >= 16) {
    __m128i first = _mm_load_si128(reinterpret_cast<const __m128i*>(text + k));
    __m128i second = _mm_load_si128(reinterpret_cast<const __m128i*>(text + k + 8));
    // A lane is ASCII when it has no bit above 0x7F and is not zero.
    __m128i above = _mm_and_si128(_mm_or_si128(first, second), high);
    __m128i zeros = _mm_or_si128(_mm_cmpeq_epi16(first, zero), _mm_cmpeq_epi16(second, zero));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(above, zero)) != 0xFFFF || _mm_movemask_epi8(zeros) != 0)
      break;
    if (out != nullptr)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(first, second));
    k += 16;
  }
  return k;
}
#endif

// Copies (or, with out null, counts) the ASCII units at the start of text
// as bytes, at most limit of them; returns how many.
ZENTOR_READS_PAST_TERMINATOR inline size_t utf16_ascii_run(const zchar* text, char* out,
                                                           size_t limit) {
  size_t k = 0;
#if defined(__SSE2__)
  k = utf16_ascii_blocks(text, out, limit);
#endif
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
      uint32_t bytes =
          static_cast<uint32_t>((word & 0xFF) | ((word >> 8) & 0xFF00) | ((word >> 16) & 0xFF0000) |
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
