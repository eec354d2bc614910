#include "record/encrypted_element.h"

#include <string.h>

#include "platform/platform.h"
#include "record/bounded_text.h"
#include "record/hex_text.h"
#include "record/md5_hex_digest.h"

static const char kStartTagRc4[] = "<Encrypted C=\"R\">";
static const char kStartTagXor[] = "<Encrypted C=\"X\">";
static const char kEndTag[] = "</Encrypted>";
static const size_t kStartTagLength = sizeof kStartTagRc4 - 1;

// Enciphers a scratch copy of data with the key and writes it as hex.
static int encipher_to_hex(PlatKey* key, const uint8_t* data, size_t n,
                           char* out, size_t capacity) {
  uint8_t* scratch = static_cast<uint8_t*>(plat_scratch_alloc(n));
  if (scratch == nullptr) return 0;
  if (n != 0) memcpy(scratch, data, n);
  uint32_t produced = 0;
  int result = 0;
  if (plat_rc4_encrypt(key, scratch, static_cast<uint32_t>(n), &produced)) {
    size_t m = produced;
    if (m <= n && 2 * m + 1 <= capacity)
      result = BytesToHexText(scratch, m, out, capacity);
  }
  plat_scratch_free(scratch);
  return result;
}

int Rc4EncryptToHex(const uint8_t* data, size_t n, const char* keyText,
                    char* out, size_t capacity) {
  if (data == nullptr || keyText == nullptr || out == nullptr) return 0;
  PlatCrypto* crypto = nullptr;
  if (!plat_crypto_open(PLAT_PROVIDER_ENHANCED, &crypto)) return 0;
  int result = 0;
  PlatHash* hash = nullptr;
  PlatKey* key = nullptr;
  uint32_t keyLength = static_cast<uint32_t>(text_length(keyText));
  if (plat_md5_create(crypto, &hash) &&
      plat_md5_update(hash, keyText, keyLength) &&
      plat_rc4_key_from_md5(crypto, hash, &key)) {
    result = encipher_to_hex(key, data, n, out, capacity);
  }
  if (key != nullptr) plat_rc4_destroy(key);
  if (hash != nullptr) plat_md5_destroy(hash);
  plat_crypto_close(crypto);
  return result;
}

int XorMaskToHex(const uint8_t* data, size_t n, const char* keyText,
                 char* out, size_t capacity) {
  if (data == nullptr || keyText == nullptr || out == nullptr) return 0;
  if (n > (SIZE_MAX - 1) / 2 || capacity < 2 * n + 1) return 0;
  uint8_t* scratch = static_cast<uint8_t*>(plat_scratch_alloc(n));
  if (scratch == nullptr) return 0;
  if (n != 0) memcpy(scratch, data, n);
  uint8_t digest[16] = {0};
  uint32_t keyLength = static_cast<uint32_t>(text_length(keyText));
  int result = 0;
  if (Md5Digest(PLAT_PROVIDER_DEFAULT, keyText, keyLength, digest)) {
    for (size_t i = 0; i < n; ++i) scratch[i] ^= digest[i % 16];
    result = BytesToHexText(scratch, n, out, capacity);
  }
  plat_scratch_free(scratch);
  return result;
}

char* BuildEncryptedElement(const char* utf8Text, const char* keyText) {
  if (keyText == nullptr || utf8Text == nullptr) return nullptr;
  size_t n = text_length(utf8Text);
  if (n > ENCRYPTED_TEXT_MAX) return nullptr;
  size_t capacity = 2 * n + ENCRYPTED_ELEMENT_OVERHEAD;
  char* element = static_cast<char*>(plat_heap_alloc(capacity));
  if (element == nullptr) return nullptr;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(utf8Text);
  char* digits = element + kStartTagLength;
  text_copy(element, capacity, kStartTagRc4);
  if (!Rc4EncryptToHex(data, n, keyText, digits, 2 * n + 1)) {
    text_copy(element, capacity, kStartTagXor);
    if (!XorMaskToHex(data, n, keyText, digits, 2 * n + 1)) {
      plat_heap_free(element);
      return nullptr;
    }
  }
  text_append(element, capacity, kEndTag);
  element[capacity - 1] = '\0';
  return element;
}
