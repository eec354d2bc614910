// The Encrypted element: the caller's UTF-8 text enciphered under a key made
// from the record's own date text, as hex digits. RC4 ("R") when available,
// else a repeated 16-byte MD5 mask ("X").
#ifndef ZENTOR_ENCRYPTED_ELEMENT_H
#define ZENTOR_ENCRYPTED_ELEMENT_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"
#include "record/bounded_text.h"
#include "record/record_document.h"

// Start tag and end tag around the 2n hex digits; with room for a
// terminator and the fact pieces, the bound below keeps the body within the
// bounded-text limit.
enum {
  ENCRYPTED_START_TAG_LENGTH = 17,
  ENCRYPTED_END_TAG_LENGTH = 12,
  ENCRYPTED_TAGS_LENGTH = ENCRYPTED_START_TAG_LENGTH + ENCRYPTED_END_TAG_LENGTH,
  ENCRYPTED_ELEMENT_OVERHEAD = 12 + 33,
};

// The largest UTF-8 text length whose element and record body stay within
// the bounded-text limit.
#define ENCRYPTED_TEXT_MAX \
  ((TEXT_CAPACITY_MAX - ENCRYPTED_ELEMENT_OVERHEAD - RECORD_FACTS_CAPACITY) / 2)

// "</Encrypted>", ENCRYPTED_END_TAG_LENGTH bytes.
extern const char kEncryptedEndTag[];

enum { PAYLOAD_RC4 = 0, PAYLOAD_XOR = 1 };

// One payload's cipher while its pieces pass through it, so that a long
// text is enciphered a bounded piece at a time: RC4 under a key of the
// enhanced provider, or the MD5 mask repeated every 16 bytes. Both are
// keyed with the MD5 of the key text.
typedef struct PayloadCipher {
  int form;          // PAYLOAD_RC4 or PAYLOAD_XOR
  PlatHash* hash;    // RC4: the key text's hash, which the key was made from
  PlatKey* key;      // RC4: the key
  uint8_t mask[16];  // XOR: the key text's MD5
  size_t phase;      // XOR: bytes masked so far, modulo 16
} PayloadCipher;

// Start the cipher of one form; 0 when it cannot be had, with nothing held.
// RC4 needs a context of the enhanced provider, the mask one of the default
// provider.
int StartRc4Cipher(PlatCrypto* enhanced, const char* keyText, PayloadCipher* cipher);
int StartXorCipher(PlatCrypto* standard, const char* keyText, PayloadCipher* cipher);

// The element's start tag for the cipher's form: ENCRYPTED_START_TAG_LENGTH
// bytes, no terminator.
const char* EncryptedStartTag(const PayloadCipher* cipher);

// Enciphers the next n bytes of the payload, which stand at block + n, and
// writes them as 2n hex digits at block, followed by a terminator: block
// holds 2n + 1 bytes. last marks the payload's final piece. 0 when the
// cipher refused the piece.
int EncipherPieceToHex(PayloadCipher* cipher, size_t n, int last, char* block);

// Releases what the cipher holds; a cipher that never started is left alone.
void EndCipher(PayloadCipher* cipher);

#endif
