#include "platform/posix/crypto_primitives.h"

#include <openssl/evp.h>

#include <new>

struct Md5State {
  EVP_MD_CTX* context;
};

Md5State* md5_begin(void) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return nullptr;
  if (EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return nullptr;
  }
  Md5State* state = new (std::nothrow) Md5State{context};
  if (state == nullptr) EVP_MD_CTX_free(context);
  return state;
}

int md5_add(Md5State* state, const void* data, size_t size) {
  if (state == nullptr) return 0;
  return EVP_DigestUpdate(state->context, data, size) == 1;
}

int md5_finish(Md5State* state, uint8_t digest[16]) {
  if (state == nullptr) return 0;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state->context, digest, &length) != 1) return 0;
  return length == 16;
}

void md5_release(Md5State* state) {
  if (state == nullptr) return;
  EVP_MD_CTX_free(state->context);
  delete state;
}

int md5_digest(const void* data, size_t size, uint8_t digest[16]) {
  Md5State* state = md5_begin();
  int ok = state != nullptr && md5_add(state, data, size) &&
           md5_finish(state, digest);
  md5_release(state);
  return ok;
}

void rc4_init(Rc4State* state, const uint8_t* key, size_t key_size) {
  for (int n = 0; n < 256; ++n) state->s[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  for (int n = 0; n < 256; ++n) {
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
    data[n] ^= state->s[static_cast<uint8_t>(state->s[i] + state->s[j])];
  }
  state->i = i;
  state->j = j;
}
