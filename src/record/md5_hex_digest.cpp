/*
 * Gets an MD5 digest through the platform's crypto calls and hands it on raw or as hex text. The
 * text form is built on the raw one, and no state outlives a call.
 */
#include "record/md5_hex_digest.h"

#include <string.h>

#include "record/hex_text.h"

int Md5Digest(int provider, const void* data, uint32_t length,
              uint8_t digest[16]) {
  PlatCrypto* crypto = nullptr;
  if (!plat_crypto_open(provider, &crypto)) return 0;
  PlatHash* hash = nullptr;
  int ok = plat_md5_create(crypto, &hash) &&
           plat_md5_update(hash, data, length) && plat_md5_value(hash, digest);
  // A null hash means the create step failed; otherwise it is released before its provider.
  if (hash != nullptr) plat_md5_destroy(hash);
  plat_crypto_close(crypto);
  return ok;
}

int Md5HexDigest(const void* data, uint32_t length, char* out) {
  if (out == nullptr) return 0;
  memset(out, 0, MD5_HEX_CAPACITY);
  uint8_t digest[16] = {0};
  if (!Md5Digest(PLAT_PROVIDER_DEFAULT, data, length, digest)) return 0;
  return BytesToHexText(digest, sizeof digest, out, MD5_HEX_CAPACITY);
}
