#include "record/hex_text.h"

#include <string.h>

namespace {

// The two digits of every byte value, so that one lookup gives a pair.
struct HexPairs {
  char pair[256][2];
};

constexpr HexPairs make_pairs() {
  const char digits[] = "0123456789ABCDEF";
  HexPairs table = {};
  for (int b = 0; b < 256; ++b) {
    table.pair[b][0] = digits[b >> 4];
    table.pair[b][1] = digits[b & 0x0F];
  }
  return table;
}

constexpr HexPairs kPairs = make_pairs();

}  // namespace

int BytesToHexText(const uint8_t* bytes, size_t n, char* out,
                   size_t capacity) {
  if (out == nullptr || (n != 0 && bytes == nullptr)) return 0;
  if (n > (SIZE_MAX - 1) / 2 || capacity < 2 * n + 1) return 0;
  memset(out, 0, capacity);
  for (size_t i = 0; i < n; ++i) memcpy(out + 2 * i, kPairs.pair[bytes[i]], 2);
  out[2 * n] = '\0';
  return 1;
}

// Eight bytes are read before their sixteen digits are written; the digits
// of byte i end at 2i + 1, never past byte i's own place n + i, so no byte
// is overwritten before it has been read.
void ExpandHexInPlace(char* out, size_t n) {
  const unsigned char* source = reinterpret_cast<const unsigned char*>(out + n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    unsigned char chunk[8];
    memcpy(chunk, source + i, 8);
    char digits[16];
    for (int k = 0; k < 8; ++k) memcpy(digits + 2 * k, kPairs.pair[chunk[k]], 2);
    memcpy(out + 2 * i, digits, 16);
  }
  for (; i < n; ++i) {
    unsigned char byte = source[i];
    memcpy(out + 2 * i, kPairs.pair[byte], 2);
  }
  out[2 * n] = '\0';
}
