#ifndef ZENTOR_UTF8_TEXT_H
#define ZENTOR_UTF8_TEXT_H

#include <stddef.h>

#include "platform/platform.h"

// The UTF-8 length in bytes of a zero-terminated UTF-16 text, terminator
// excluded, counting a lone surrogate as the three bytes of U+FFFD; in
// *units the text's UTF-16 units before the terminator.
size_t Utf8LengthAndUnits(const zchar* text, size_t* units);

// How many of the units units at text convert into at most capacity bytes
// of UTF-8, never ending between the two units of a surrogate pair; their
// UTF-8 length in *bytes. A lone surrogate counts as the three bytes of
// U+FFFD, a zero unit as one byte.
size_t Utf8UnitsFitting(const zchar* text, size_t units, size_t capacity, size_t* bytes);

// A zero-filled heap copy of text in UTF-8, or null. The caller releases it.
char* WideToUtf8(const zchar* text);

#endif
