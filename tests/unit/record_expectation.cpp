#include "record_expectation.h"

#include <cstdint>
#include <vector>

#include "crypto_primitives.h"
#include "test_hex.h"
#include "test_utf8.h"

namespace {

std::vector<uint8_t> Digest(const std::string& text) {
  std::vector<uint8_t> digest(16);
  md5_digest(text.data(), text.size(), digest.data());
  return digest;
}

}  // namespace

std::string Md5Hex(const std::string& bytes) {
  std::vector<uint8_t> digest = Digest(bytes);
  return HexOf(digest.data(), digest.size());
}

std::string Rc4Hex(const std::string& keyText, const std::string& plain) {
  std::vector<uint8_t> key = Digest(keyText);
  std::vector<uint8_t> data(plain.begin(), plain.end());
  // The state is set up anew for each text, so the keystream starts from its first byte.
  Rc4State state;
  rc4_init(&state, key.data(), key.size());
  rc4_apply(&state, data.data(), data.size());
  return HexOf(data.data(), data.size());
}

std::string XorHex(const std::string& keyText, const std::string& plain) {
  std::vector<uint8_t> key = Digest(keyText);
  std::vector<uint8_t> data(plain.begin(), plain.end());
  // The mask repeats every 16 bytes: byte 20 takes key byte 4.
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % 16];
  return HexOf(data.data(), data.size());
}

std::string WholeRecord(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><KestrinLumoApplication SUM=\"" + Md5Hex(body) +
         "\">" + body + "</KestrinLumoApplication>";
}

// Takes the first open and the first close after it. An empty result can mean an empty element or
// a missing one.
std::string Between(const std::string& haystack, const std::string& open,
                    const std::string& close) {
  size_t start = haystack.find(open);
  if (start == std::string::npos) return "";
  start += open.size();
  size_t end = haystack.find(close, start);
  if (end == std::string::npos) return "";
  return haystack.substr(start, end - start);
}

std::string DecipherPayload(const std::string& record) {
  std::string key = Between(record, "<Date>", "</Date>");
  std::vector<uint8_t> digest = Digest(key);
  bool rc4 = record.find("<Encrypted C=\"R\">") != std::string::npos;
  std::string hex =
      Between(record, rc4 ? "<Encrypted C=\"R\">" : "<Encrypted C=\"X\">", "</Encrypted>");
  std::vector<uint8_t> data = BytesOfHex(hex);
  // RC4 and the XOR mask undo themselves, so deciphering repeats the enciphering step.
  if (rc4) {
    Rc4State state;
    rc4_init(&state, digest.data(), digest.size());
    rc4_apply(&state, data.data(), data.size());
  } else {
    for (size_t i = 0; i < data.size(); ++i) data[i] ^= digest[i % 16];
  }
  return std::string(data.begin(), data.end());
}

std::string Utf8Of(const std::u16string& text) { return Utf8OfUnits(text.data(), text.size()); }
