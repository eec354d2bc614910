/*
 * Builds a tagged hex element from text, trying RC4 first and falling back to an XOR mask. Both
 * take their key material from an MD5 of the key text. Both also work on a copy inside the output
 * buffer, so the fallback can start again from unchanged input.
 */
#include "record/encrypted_element.h"

#include <string.h>

#include "record/bounded_text.h"
#include "record/hex_text.h"
#include "record/md5_hex_digest.h"

static const char kStartTagRc4[] = "<Encrypted C=\"R\">";
static const char kStartTagXor[] = "<Encrypted C=\"X\">";
static const char kEndTag[] = "</Encrypted>";
// Both start tags have 17 characters, so the digits begin at the same place whichever is used.
static const size_t kStartTagLength = sizeof kStartTagRc4 - 1;
static const size_t kEndTagLength = sizeof kEndTag - 1;

static int has_hex_room(size_t n, size_t capacity) {
  // n is bounded first, so that 2 * n + 1 cannot wrap in a 32-bit size_t.
  return n <= ENCRYPTED_TEXT_MAX && capacity >= 2 * n + 1;
}

// Enciphers a copy of data placed in the second half of out's digit room
// and expands it to hex in place; a failed encipherment leaves data intact
// for the XOR form.
static int encipher_to_hex(PlatKey* key, const uint8_t* data, size_t n,
                           char* out) {
  // For n = 3 the bytes sit at offsets 3 to 5, and the digits then fill 0 to 5.
  uint8_t* place = reinterpret_cast<uint8_t*>(out + n);
  if (n != 0) memcpy(place, data, n);
  uint32_t produced = 0;
  if (!plat_rc4_encrypt(key, place, static_cast<uint32_t>(n), &produced) ||
      produced != n)
    return 0;
  ExpandHexInPlace(out, n);
  return 1;
}

int Rc4EncryptToHex(PlatCrypto* enhanced, const uint8_t* data, size_t n,
                    const char* keyText, char* out, size_t capacity) {
  if (enhanced == nullptr || data == nullptr || keyText == nullptr ||
      out == nullptr || !has_hex_room(n, capacity))
    return 0;
  int result = 0;
  PlatHash* hash = nullptr;
  PlatKey* key = nullptr;
  uint32_t keyLength = static_cast<uint32_t>(text_length(keyText));
  // Each step needs the handle from an earlier one; handles start null, so the cleanup skips those
  // never set.
  if (plat_md5_create(enhanced, &hash) &&
      plat_md5_update(hash, keyText, keyLength) &&
      plat_rc4_key_from_md5(enhanced, hash, &key)) {
    result = encipher_to_hex(key, data, n, out);
  }
  if (key != nullptr) plat_rc4_destroy(key);
  if (hash != nullptr) plat_md5_destroy(hash);
  return result;
}

int XorMaskToHex(const uint8_t* data, size_t n, const char* keyText,
                 char* out, size_t capacity) {
  if (data == nullptr || keyText == nullptr || out == nullptr ||
      !has_hex_room(n, capacity))
    return 0;
  uint8_t digest[16] = {0};
  uint32_t keyLength = static_cast<uint32_t>(text_length(keyText));
  if (!Md5Digest(PLAT_PROVIDER_DEFAULT, keyText, keyLength, digest)) return 0;
  uint8_t* place = reinterpret_cast<uint8_t*>(out + n);
  // The mask repeats every 16 bytes: data[16] meets digest[0] again.
  for (size_t i = 0; i < n; ++i) place[i] = data[i] ^ digest[i % 16];
  ExpandHexInPlace(out, n);
  return 1;
}

size_t EncryptedElementLength(size_t n) { return 2 * n + ENCRYPTED_TAGS_LENGTH; }

int WriteEncryptedElement(PlatCrypto* enhanced, const char* utf8Text, size_t n,
                          const char* keyText, char* out) {
  if (keyText == nullptr || utf8Text == nullptr || out == nullptr) return 0;
  if (n > ENCRYPTED_TEXT_MAX) return 0;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(utf8Text);
  // For n = 5 the digits take offsets 17 to 26 and the end tag 27 to 38, 39 bytes in all.
  char* digits = out + kStartTagLength;
  memcpy(out, kStartTagRc4, kStartTagLength);
  if (!Rc4EncryptToHex(enhanced, data, n, keyText, digits, 2 * n + 1)) {
    // The fallback overwrites the RC4 tag and any digits already written; if it fails too, out is
    // left partly filled.
    memcpy(out, kStartTagXor, kStartTagLength);
    if (!XorMaskToHex(data, n, keyText, digits, 2 * n + 1)) return 0;
  }
  // The end tag takes the place of the hex writer's terminator.
  memcpy(digits + 2 * n, kEndTag, kEndTagLength);
  return 1;
}
