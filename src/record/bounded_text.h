// Copy, append and formatted write into fixed-capacity text buffers.
//
// Each takes the destination capacity in bytes (or UTF-16 units), terminator
// included. A capacity of 0 or above TEXT_CAPACITY_MAX is refused and nothing
// is written. Otherwise they never write past the capacity, always leave a
// terminator, and cut a text that does not fit at capacity - 1.
#ifndef ZENTOR_BOUNDED_TEXT_H
#define ZENTOR_BOUNDED_TEXT_H

#include <stddef.h>

#include "platform/platform.h"

enum {
  TEXT_OK = 1,
  TEXT_CUT = 2,      // the text did not fit and was cut
  TEXT_INVALID = 0,  // refused capacity or missing pointer; nothing written
};

#define TEXT_CAPACITY_MAX ((size_t)2147483647)

int text_copy(char* out, size_t capacity, const char* text);

// Appends after the existing terminator; adds nothing when there is none
// within the capacity.
int text_append(char* out, size_t capacity, const char* text);

int text_format(char* out, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

size_t text_length(const char* text);

int wide_copy(zchar* out, size_t capacity, const zchar* text);
size_t wide_length(const zchar* text);

#endif
