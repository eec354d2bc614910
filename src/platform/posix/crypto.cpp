#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"
#include "crypto_primitives.h"

// Both providers are always present on the port: MD5 from OpenSSL, RC4 of
// our own, so the context only records which one was asked for.
struct PlatCrypto {
  int provider;
};

struct PlatHash {
  Md5State state;
  uint8_t digest[16];
  int finished;  // once the value is taken the hash accepts no more data
};

struct PlatKey {
  Rc4State state;
};

int plat_crypto_open(int provider, PlatCrypto** crypto) {
  if (crypto == nullptr) return 0;
  if (provider != PLAT_PROVIDER_DEFAULT && provider != PLAT_PROVIDER_ENHANCED)
    return 0;
  PlatCrypto* context = static_cast<PlatCrypto*>(calloc(1, sizeof *context));
  if (context == nullptr) return 0;
  context->provider = provider;
  *crypto = context;
  return 1;
}

void plat_crypto_close(PlatCrypto* crypto) { free(crypto); }

int plat_md5_create(PlatCrypto* crypto, PlatHash** hash) {
  if (crypto == nullptr || hash == nullptr) return 0;
  PlatHash* created = static_cast<PlatHash*>(calloc(1, sizeof *created));
  if (created == nullptr) return 0;
  if (!md5_begin(&created->state)) {
    free(created);
    return 0;
  }
  *hash = created;
  return 1;
}

int plat_md5_update(PlatHash* hash, const void* data, uint32_t size) {
  if (hash == nullptr || hash->finished || (data == nullptr && size > 0))
    return 0;
  return size == 0 || md5_add(&hash->state, data, size);
}

// The digest is computed once; later reads and key derivations reuse it.
static int finish_hash(PlatHash* hash) {
  if (!hash->finished) {
    if (!md5_finish(&hash->state, hash->digest)) return 0;
    hash->finished = 1;
  }
  return 1;
}

int plat_md5_value(PlatHash* hash, uint8_t digest[16]) {
  if (hash == nullptr || digest == nullptr || !finish_hash(hash)) return 0;
  memcpy(digest, hash->digest, sizeof hash->digest);
  return 1;
}

void plat_md5_destroy(PlatHash* hash) { free(hash); }

int plat_rc4_key_from_md5(PlatCrypto* crypto, PlatHash* hash, PlatKey** key) {
  if (crypto == nullptr || hash == nullptr || key == nullptr) return 0;
  if (!finish_hash(hash)) return 0;
  PlatKey* derived = static_cast<PlatKey*>(calloc(1, sizeof *derived));
  if (derived == nullptr) return 0;
  rc4_init(&derived->state, hash->digest, sizeof hash->digest);
  *key = derived;
  return 1;
}

int plat_rc4_encrypt(PlatKey* key, uint8_t* data, uint32_t size,
                     uint32_t* produced) {
  if (key == nullptr || produced == nullptr || (data == nullptr && size > 0))
    return 0;
  rc4_apply(&key->state, data, size);
  *produced = size;
  return 1;
}

void plat_rc4_destroy(PlatKey* key) { free(key); }
