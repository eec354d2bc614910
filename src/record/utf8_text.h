#ifndef ZENTOR_UTF8_TEXT_H
#define ZENTOR_UTF8_TEXT_H

#include <stddef.h>

#include "platform/platform.h"

// The UTF-8 length in bytes of a zero-terminated UTF-16 text, terminator
// excluded, counting a lone surrogate as the three bytes of U+FFFD.
size_t Utf8LengthOfWide(const zchar* text);

// A zero-filled heap copy of text in UTF-8, or null. The caller releases it.
char* WideToUtf8(const zchar* text);

// The same copy when its length, terminator excluded, is already known from
// Utf8LengthOfWide: one conversion and no size query. Null when the
// conversion fails or gives another length.
char* WideToUtf8OfLength(const zchar* text, size_t length);

#endif
