// The Encrypted element: the caller's UTF-8 text enciphered under a key made
// from the record's own date text, as hex digits. RC4 ("R") when available,
// else a repeated 16-byte MD5 mask ("X").
#ifndef ZENTOR_ENCRYPTED_ELEMENT_H
#define ZENTOR_ENCRYPTED_ELEMENT_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// Start tag and end tag around the 2n hex digits; with room for a
// terminator and the fact pieces, the bound below keeps the body within the
// bounded-text limit.
enum { ENCRYPTED_TAGS_LENGTH = 17 + 12, ENCRYPTED_ELEMENT_OVERHEAD = 12 + 33 };

// The largest UTF-8 text length whose element and record body stay within
// the bounded-text limit.
#define ENCRYPTED_TEXT_MAX ((size_t)(2147483647 - ENCRYPTED_ELEMENT_OVERHEAD - 512) / 2)

// Each writes the n enciphered bytes of data as 2n hex digits and a
// terminator into out (capacity at least 2n + 1), enciphering in out's own
// room, so data is never changed. Rc4EncryptToHex uses the given context of
// the enhanced provider and fails when there is none.
int Rc4EncryptToHex(PlatCrypto* enhanced, const uint8_t* data, size_t n,
                    const char* keyText, char* out, size_t capacity);
int XorMaskToHex(const uint8_t* data, size_t n, const char* keyText,
                 char* out, size_t capacity);

// The element's length for n bytes of text: 2n + 29.
size_t EncryptedElementLength(size_t n);

// Writes the element for the n bytes of utf8Text into out, which holds
// exactly EncryptedElementLength(n) bytes; no terminator follows it. RC4
// through enhanced (may be null), else the XOR mask; 0 when both fail.
int WriteEncryptedElement(PlatCrypto* enhanced, const char* utf8Text, size_t n,
                          const char* keyText, char* out);

#endif
