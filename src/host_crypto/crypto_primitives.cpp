/*
 * Wraps OpenSSL's MD5 and RC4 around state that the caller owns. A digest goes through begin, add
 * as often as needed, then finish. A key stream is set up once by init, and each apply continues
 * where the last one stopped.
 */
#include "crypto_primitives.h"

// Deprecated but fetch-free: EVP's first-use fetch can crash when an
// allocation fails, and its RC4 needs the legacy provider.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

int md5_begin(Md5State* state) {
  if (state == nullptr) return 0;
  return MD5_Init(&state->context) == 1;
}

int md5_add(Md5State* state, const void* data, size_t size) {
  // Null data passes only with size 0, which succeeds without touching the digest.
  if (state == nullptr || (data == nullptr && size > 0)) return 0;
  return size == 0 || MD5_Update(&state->context, data, size) == 1;
}

int md5_finish(Md5State* state, uint8_t digest[16]) {
  if (state == nullptr || digest == nullptr) return 0;
  return MD5_Final(digest, &state->context) == 1;
}

int md5_digest(const void* data, size_t size, uint8_t digest[16]) {
  Md5State state;
  return md5_begin(&state) && md5_add(&state, data, size) &&
         md5_finish(&state, digest);
}

void rc4_init(Rc4State* state, const uint8_t* key, size_t key_size) {
  RC4_set_key(&state->key, static_cast<int>(key_size), key);
}

void rc4_apply(Rc4State* state, uint8_t* data, size_t size) {
  // Works in place, and the same operation encrypts and decrypts.
  RC4(&state->key, size, data, data);
}

#pragma GCC diagnostic pop
