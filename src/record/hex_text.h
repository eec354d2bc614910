#ifndef ZENTOR_HEX_TEXT_H
#define ZENTOR_HEX_TEXT_H

#include <stddef.h>
#include <stdint.h>

// Writes n bytes as 2n upper-case hex digits, high nibble first, and a
// terminator. 0 and nothing written when out is missing or capacity < 2n + 1;
// otherwise all capacity bytes are zeroed first.
int BytesToHexText(const uint8_t* bytes, size_t n, char* out, size_t capacity);

// Turns the n bytes that stand at out + n into 2n upper-case hex digits at
// out, in place, followed by a terminator at out[2n]: the block needs
// 2n + 1 bytes. Each pair of digits is written only after the bytes it
// would cover have been read.
void ExpandHexInPlace(char* out, size_t n);

#endif
