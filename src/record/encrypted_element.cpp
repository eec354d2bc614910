#include "record/encrypted_element.h"

#include <string.h>

#include "record/bounded_text.h"
#include "record/hex_text.h"

static const char kStartTagRc4[] = "<Encrypted C=\"R\">";
static const char kStartTagXor[] = "<Encrypted C=\"X\">";
const char kEncryptedEndTag[] = "</Encrypted>";
static_assert(sizeof kStartTagRc4 - 1 == ENCRYPTED_START_TAG_LENGTH, "start tag length");
static_assert(sizeof "</Encrypted>" - 1 == ENCRYPTED_END_TAG_LENGTH, "end tag length");
static_assert(RECORD_FACTS_CAPACITY + ENCRYPTED_ELEMENT_OVERHEAD + 2 * ENCRYPTED_TEXT_MAX <=
                  TEXT_CAPACITY_MAX,
              "the longest body stays within the bounded-text limit");

static void clear_cipher(PayloadCipher* cipher, int form) {
  memset(cipher, 0, sizeof *cipher);
  cipher->form = form;
}

int StartRc4Cipher(PlatCrypto* enhanced, const char* keyText, PayloadCipher* cipher) {
  if (cipher == nullptr) return 0;
  clear_cipher(cipher, PAYLOAD_RC4);
  if (enhanced == nullptr || keyText == nullptr) return 0;
  uint32_t keyLength = static_cast<uint32_t>(text_length(keyText));
  if (plat_md5_create(enhanced, &cipher->hash) &&
      plat_md5_update(cipher->hash, keyText, keyLength) &&
      plat_rc4_key_from_md5(enhanced, cipher->hash, &cipher->key))
    return 1;
  EndCipher(cipher);
  return 0;
}

int StartXorCipher(PlatCrypto* standard, const char* keyText, PayloadCipher* cipher) {
  if (cipher == nullptr) return 0;
  clear_cipher(cipher, PAYLOAD_XOR);
  if (standard == nullptr || keyText == nullptr) return 0;
  uint32_t keyLength = static_cast<uint32_t>(text_length(keyText));
  PlatHash* hash = nullptr;
  int ok = plat_md5_create(standard, &hash) && plat_md5_update(hash, keyText, keyLength) &&
           plat_md5_value(hash, cipher->mask);
  plat_md5_destroy(hash);
  return ok;
}

const char* EncryptedStartTag(const PayloadCipher* cipher) {
  return cipher->form == PAYLOAD_RC4 ? kStartTagRc4 : kStartTagXor;
}

// Every piece but the last goes on with the key stream; the last one is the
// system's final block.
static int apply_rc4(PlatKey* key, uint8_t* bytes, size_t n, int last) {
  uint32_t produced = 0;
  uint32_t size = static_cast<uint32_t>(n);
  int done = last ? plat_rc4_encrypt(key, bytes, size, &produced)
                  : plat_rc4_encrypt_part(key, bytes, size, &produced);
  return done && produced == n;
}

int EncipherPieceToHex(PayloadCipher* cipher, size_t n, int last, char* block) {
  if (cipher == nullptr || block == nullptr || n > ENCRYPTED_TEXT_MAX) return 0;
  uint8_t* place = reinterpret_cast<uint8_t*>(block + n);
  if (cipher->form == PAYLOAD_RC4) {
    if (cipher->key == nullptr || !apply_rc4(cipher->key, place, n, last)) return 0;
  } else {
    for (size_t i = 0; i < n; ++i) place[i] ^= cipher->mask[(cipher->phase + i) % 16];
    cipher->phase = (cipher->phase + n) % 16;
  }
  ExpandHexInPlace(n, block);
  return 1;
}

void EndCipher(PayloadCipher* cipher) {
  if (cipher == nullptr) return;
  plat_rc4_destroy(cipher->key);
  plat_md5_destroy(cipher->hash);
  cipher->key = nullptr;
  cipher->hash = nullptr;
}
