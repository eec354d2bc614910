// Hex text for the host tests: the expected side of every comparison with
// the library's SUM and payload digits, and RFC vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::string HexOf(const uint8_t* bytes, size_t size, bool upper = true) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0xF];
  }
  return hex;
}

// Pairs of digits to bytes; a trailing odd digit is dropped.
inline std::vector<uint8_t> BytesOfHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}
