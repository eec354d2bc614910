#include "hex_text.h"

namespace ktq {

void append_upper_hex(std::string& out, std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  size_t at = out.size();
  // With room for the few bytes that usually follow, so that a large text is
  // not copied again on the next append.
  out.reserve(at + 2 * bytes.size() + 256);
  out.resize(at + 2 * bytes.size());
  for (unsigned char byte : bytes) {
    out[at++] = kDigits[byte >> 4];
    out[at++] = kDigits[byte & 15];
  }
}

std::string upper_hex(std::string_view bytes) {
  std::string out;
  append_upper_hex(out, bytes);
  return out;
}

}  // namespace ktq
