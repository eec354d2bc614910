#include "record/hex_text.h"

#include <string.h>

int BytesToHexText(const uint8_t* bytes, size_t n, char* out,
                   size_t capacity) {
  static const char digits[] = "0123456789ABCDEF";
  if (out == nullptr || (n != 0 && bytes == nullptr)) return 0;
  if (n > (SIZE_MAX - 1) / 2 || capacity < 2 * n + 1) return 0;
  memset(out, 0, capacity);
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  out[2 * n] = '\0';
  return 1;
}
