#include "record_builder.h"

#include <cstdint>
#include <stdexcept>

#include "crypto_primitives.h"
#include "test_hex.h"

namespace ktq_test {
namespace {

void md5(const std::string& text, uint8_t digest[16]) {
  if (!md5_digest(text.data(), text.size(), digest)) throw std::runtime_error("MD5 failed");
}

}  // namespace

std::string encipher_to_hex(const std::string& cipher, const std::string& key_text,
                            const std::string& payload) {
  uint8_t digest[16];
  md5(key_text, digest);
  std::string bytes = payload;
  auto data = reinterpret_cast<uint8_t*>(bytes.data());
  if (cipher == "R") {
    Rc4State state;
    rc4_init(&state, digest, sizeof digest);
    rc4_apply(&state, data, bytes.size());
  } else if (cipher == "X") {
    for (size_t n = 0; n < bytes.size(); ++n) data[n] ^= digest[n % 16];
  }
  return HexOf(data, bytes.size());
}

std::string build_body(const RecordPieces& pieces) {
  return pieces.version + pieces.os_version + "<Date>" + pieces.date_text + "</Date>" +
         pieces.locale + pieces.id + "<Encrypted C=\"" + pieces.cipher + "\">" +
         encipher_to_hex(pieces.cipher, pieces.date_text, pieces.payload) + "</Encrypted>";
}

std::string wrap_body(const std::string& body) {
  uint8_t digest[16];
  md5(body, digest);
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><KestrinLumoApplication SUM=\"" +
         HexOf(digest, 16) + "\">" + body + "</KestrinLumoApplication>";
}

std::string build_record(const RecordPieces& pieces) { return wrap_body(build_body(pieces)); }

}  // namespace ktq_test
