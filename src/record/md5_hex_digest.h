#ifndef ZENTOR_MD5_HEX_DIGEST_H
#define ZENTOR_MD5_HEX_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

enum { MD5_HEX_CAPACITY = 64 };

// The 16-byte MD5 digest of data through the given provider; 1 on success.
int Md5Digest(int provider, const void* data, uint32_t length,
              uint8_t digest[16]);

// The MD5 of data as 32 upper-case hex digits in a 64-byte out buffer,
// zeroed first. 0 when out is missing or any step fails.
int Md5HexDigest(const void* data, uint32_t length, char* out);

#endif
