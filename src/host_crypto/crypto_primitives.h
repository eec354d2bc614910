// MD5 and RC4 for the posix side: the port's backend, the test fake and ktq.
// MD5 and RC4 come from OpenSSL's low-level functions, which neither allocate
// nor load a provider, so they cannot fail and change no process state (the
// EVP RC4 lives only in the legacy provider).
#ifndef ZENTOR_CRYPTO_PRIMITIVES_H
#define ZENTOR_CRYPTO_PRIMITIVES_H

#include <openssl/md5.h>
#include <openssl/rc4.h>
#include <stddef.h>
#include <stdint.h>

// One MD5 computation in progress, held in the caller's own storage.
typedef struct Md5State {
  MD5_CTX context;
} Md5State;

int md5_begin(Md5State* state);
int md5_add(Md5State* state, const void* data, size_t size);
int md5_finish(Md5State* state, uint8_t digest[16]);

// MD5 of one run of bytes; 1 on success.
int md5_digest(const void* data, size_t size, uint8_t digest[16]);

// One RC4 key stream in progress, held in the caller's own storage.
typedef struct Rc4State {
  RC4_KEY key;
} Rc4State;

void rc4_init(Rc4State* state, const uint8_t* key, size_t key_size);
void rc4_apply(Rc4State* state, uint8_t* data, size_t size);

#endif
