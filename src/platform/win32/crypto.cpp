#include <windows.h>
#include <wincrypt.h>

#include "platform/platform.h"

// The CryptoAPI handles themselves stand for the opaque types.
static HCRYPTPROV provider_handle(PlatCrypto* crypto) {
  return reinterpret_cast<HCRYPTPROV>(crypto);
}
static HCRYPTHASH hash_handle(PlatHash* hash) {
  return reinterpret_cast<HCRYPTHASH>(hash);
}
static HCRYPTKEY key_handle(PlatKey* key) { return reinterpret_cast<HCRYPTKEY>(key); }

static const DWORD kRc4KeyBits = 128;

// A keyset that does not exist yet is made once for the enhanced provider.
static int acquire_enhanced(HCRYPTPROV* provider) {
  if (CryptAcquireContextW(provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                           CRYPT_VERIFYCONTEXT))
    return 1;
  if (GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET)) return 0;
  return CryptAcquireContextW(provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET)
             ? 1
             : 0;
}

int plat_crypto_open(int provider, PlatCrypto** crypto) {
  if (crypto == nullptr || (provider != PLAT_PROVIDER_DEFAULT && provider != PLAT_PROVIDER_ENHANCED))
    return 0;
  HCRYPTPROV acquired = 0;
  int ok = provider == PLAT_PROVIDER_ENHANCED
               ? acquire_enhanced(&acquired)
               : CryptAcquireContextW(&acquired, nullptr, nullptr, PROV_RSA_FULL,
                                      CRYPT_VERIFYCONTEXT);
  if (!ok) return 0;
  *crypto = reinterpret_cast<PlatCrypto*>(acquired);
  return 1;
}

void plat_crypto_close(PlatCrypto* crypto) {
  if (crypto != nullptr) CryptReleaseContext(provider_handle(crypto), 0);
}

int plat_md5_create(PlatCrypto* crypto, PlatHash** hash) {
  if (crypto == nullptr || hash == nullptr) return 0;
  HCRYPTHASH created = 0;
  if (!CryptCreateHash(provider_handle(crypto), CALG_MD5, 0, 0, &created)) return 0;
  *hash = reinterpret_cast<PlatHash*>(created);
  return 1;
}

int plat_md5_update(PlatHash* hash, const void* data, uint32_t size) {
  if (hash == nullptr || (data == nullptr && size > 0)) return 0;
  return CryptHashData(hash_handle(hash), static_cast<const BYTE*>(data), size, 0)
             ? 1
             : 0;
}

int plat_md5_value(PlatHash* hash, uint8_t digest[16]) {
  if (hash == nullptr || digest == nullptr) return 0;
  DWORD length = 16;
  if (!CryptGetHashParam(hash_handle(hash), HP_HASHVAL, digest, &length, 0))
    return 0;
  return length == 16;
}

void plat_md5_destroy(PlatHash* hash) {
  if (hash != nullptr) CryptDestroyHash(hash_handle(hash));
}

// The key length sits in the upper 16 bits of the flags; no salt.
int plat_rc4_key_from_md5(PlatCrypto* crypto, PlatHash* hash, PlatKey** key) {
  if (crypto == nullptr || hash == nullptr || key == nullptr) return 0;
  HCRYPTKEY derived = 0;
  if (!CryptDeriveKey(provider_handle(crypto), CALG_RC4, hash_handle(hash),
                      kRc4KeyBits << 16, &derived))
    return 0;
  *key = reinterpret_cast<PlatKey*>(derived);
  return 1;
}

int plat_rc4_encrypt(PlatKey* key, uint8_t* data, uint32_t size,
                     uint32_t* produced) {
  if (key == nullptr || produced == nullptr || (data == nullptr && size > 0)) return 0;
  DWORD length = size;
  if (!CryptEncrypt(key_handle(key), 0, TRUE, 0, data, &length, size)) return 0;
  *produced = length;
  return 1;
}

void plat_rc4_destroy(PlatKey* key) {
  if (key != nullptr) CryptDestroyKey(key_handle(key));
}
