/*
 * Wraps OpenSSL's MD5 calls as steps that return 1 or 0, and implements RC4 directly. A hash state
 * goes through begin, adds and finish in that order. A cipher state must be filled by rc4_init
 * before rc4_apply, which changes it on every non-empty call.
 */
#include "platform/posix/crypto_primitives.h"

// Deprecated but fetch-free: EVP's first-use fetch can crash when an allocation fails.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

int md5_begin(Md5State* state) {
  if (state == nullptr) return 0;
  return MD5_Init(&state->context) == 1;
}

int md5_add(Md5State* state, const void* data, size_t size) {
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

#pragma GCC diagnostic pop

void rc4_init(Rc4State* state, const uint8_t* key, size_t key_size) {
  for (int n = 0; n < 256; ++n) state->s[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  for (int n = 0; n < 256; ++n) {
    // The key repeats over the 256 steps, so key_size must not be 0; with 16 bytes, n = 17 takes
    // key[1].
    j = static_cast<uint8_t>(j + state->s[n] + key[n % key_size]);
    uint8_t swap = state->s[n];
    state->s[n] = state->s[j];
    state->s[j] = swap;
  }
  state->i = 0;
  state->j = 0;
}

void rc4_apply(Rc4State* state, uint8_t* data, size_t size) {
  uint8_t i = state->i;
  uint8_t j = state->j;
  for (size_t n = 0; n < size; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + state->s[i]);
    uint8_t swap = state->s[i];
    state->s[i] = state->s[j];
    state->s[j] = swap;
    // The index wraps at 256, so 200 + 100 selects s[44].
    data[n] ^= state->s[static_cast<uint8_t>(state->s[i] + state->s[j])];
  }
  // Keeping both indices continues the keystream: 3 bytes then 5 come out as 8 at once would.
  state->i = i;
  state->j = j;
}
