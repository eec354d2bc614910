#include "record/hex_text.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The two digits of every byte value as one 16-bit unit in memory order, so
// that one lookup gives a pair and four pairs make one 64-bit store.
struct HexPairs {
  uint16_t pair[256];
};

constexpr HexPairs make_pairs() {
  const char digits[] = "0123456789ABCDEF";
  HexPairs table = {};
  for (int b = 0; b < 256; ++b) {
    uint16_t high = static_cast<unsigned char>(digits[b >> 4]);
    uint16_t low = static_cast<unsigned char>(digits[b & 0x0F]);
    // Little-endian: the first digit is the lower byte of the unit.
    table.pair[b] = static_cast<uint16_t>(high | (low << 8));
  }
  return table;
}

constexpr HexPairs kPairs = make_pairs();

// Eight bytes' sixteen digits, as two 64-bit words in memory order.
inline void eight_pairs(const unsigned char bytes[8], uint64_t words[2]) {
  for (int w = 0; w < 2; ++w) {
    const unsigned char* b = bytes + 4 * w;
    words[w] = static_cast<uint64_t>(kPairs.pair[b[0]]) |
               static_cast<uint64_t>(kPairs.pair[b[1]]) << 16 |
               static_cast<uint64_t>(kPairs.pair[b[2]]) << 32 |
               static_cast<uint64_t>(kPairs.pair[b[3]]) << 48;
  }
}

inline void one_pair(unsigned char byte, char* out) {
  uint16_t pair = kPairs.pair[byte];
  memcpy(out, &pair, 2);
}

#if defined(__SSE2__)
// The digit of each nibble in 16 lanes: '0' to '9', then 'A' to 'F'.
inline __m128i nibble_digits(__m128i nibbles) {
  __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8(7));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

// Sixteen bytes' 32 digits, high nibble first, as two 16-byte stores.
inline void sixteen_pairs(__m128i bytes, char* out) {
  __m128i low_nibbles = _mm_set1_epi8(0x0F);
  __m128i high = nibble_digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles));
  __m128i low = nibble_digits(_mm_and_si128(bytes, low_nibbles));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(high, low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(high, low));
}
#endif

}  // namespace

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the digit pairs are laid out for a little-endian machine");

int BytesToHexText(const uint8_t* bytes, size_t n, char* out, size_t capacity) {
  if (out == nullptr || (n != 0 && bytes == nullptr)) return 0;
  if (n > (SIZE_MAX - 1) / 2 || capacity < 2 * n + 1) return 0;
  memset(out, 0, capacity);
  for (size_t i = 0; i < n; ++i) one_pair(bytes[i], out + 2 * i);
  out[2 * n] = '\0';
  return 1;
}

// Sixteen (or eight) bytes are read before their digits are written; the
// digits of byte i end at 2i + 1, never past byte i's own place n + i, so
// no byte is overwritten before it has been read.
void ExpandHexInPlace(size_t n, char* block) {
  char* out = block;
  const unsigned char* source = reinterpret_cast<const unsigned char*>(block + n);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16)
    sixteen_pairs(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i)), out + 2 * i);
#endif
  for (; i + 8 <= n; i += 8) {
    unsigned char chunk[8];
    memcpy(chunk, source + i, 8);
    uint64_t words[2];
    eight_pairs(chunk, words);
    memcpy(out + 2 * i, words, 16);
  }
  for (; i < n; ++i) one_pair(source[i], out + 2 * i);
  out[2 * n] = '\0';
}
