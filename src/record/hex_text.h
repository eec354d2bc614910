#ifndef ZENTOR_HEX_TEXT_H
#define ZENTOR_HEX_TEXT_H

#include <stddef.h>
#include <stdint.h>

// Writes n bytes as 2n upper-case hex digits, high nibble first, and a
// terminator. 0 and nothing written when out is missing or capacity < 2n + 1;
// otherwise all capacity bytes are zeroed first.
int BytesToHexText(const uint8_t* bytes, size_t n, char* out, size_t capacity);

// Turns the n bytes that stand at block + n into 2n upper-case hex digits at
// block, in place, followed by a terminator at block[2n]: the block needs
// 2n + 1 bytes. Each pair of digits is written only after the bytes it
// would cover have been read.
void ExpandHexInPlace(size_t n, char* block);

#endif
