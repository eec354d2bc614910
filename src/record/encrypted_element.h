// The Encrypted element: the caller's UTF-8 text enciphered under a key made
// from the record's own date text, as hex digits. RC4 ("R") when available,
// else a repeated 16-byte MD5 mask ("X").
#ifndef ZENTOR_ENCRYPTED_ELEMENT_H
#define ZENTOR_ENCRYPTED_ELEMENT_H

#include <stddef.h>
#include <stdint.h>

// Start tag, end tag and terminator around the 2n hex digits.
enum { ENCRYPTED_ELEMENT_OVERHEAD = 12 + 33 };

// The largest UTF-8 text length whose element and record body stay within
// the bounded-text limit.
#define ENCRYPTED_TEXT_MAX ((size_t)(2147483647 - ENCRYPTED_ELEMENT_OVERHEAD - 512) / 2)

int Rc4EncryptToHex(const uint8_t* data, size_t n, const char* keyText,
                    char* out, size_t capacity);
int XorMaskToHex(const uint8_t* data, size_t n, const char* keyText,
                 char* out, size_t capacity);

// A heap element of 2n + 45 bytes, or null; the caller releases it.
char* BuildEncryptedElement(const char* utf8Text, const char* keyText);

#endif
