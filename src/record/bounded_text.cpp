/*
 * Checks pointers and capacity, then writes text through one copying loop shared by byte and
 * UTF-16 units. Copying enters that loop at 0 and appending at the terminator it finds, so both
 * cut and report alike. Formatting leaves the work to vsnprintf and maps its count to the same
 * results.
 */
#include "record/bounded_text.h"

#include <stdarg.h>
#include <stdio.h>

static int capacity_is_valid(size_t capacity) {
  return capacity != 0 && capacity <= TEXT_CAPACITY_MAX;
}

size_t text_length(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

size_t wide_length(const zchar* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// Copies text to out + start within capacity; shared by copy and append.
template <typename Char>
static int copy_from(Char* out, size_t start, size_t capacity,
                     const Char* text) {
  // start must be below capacity, or the terminator would land outside out. With capacity 4, "abc"
  // fits whole, while "abcd" stores "abc" and stops at 'd', which gives TEXT_CUT.
  size_t n = start;
  while (n + 1 < capacity && *text != 0) out[n++] = *text++;
  out[n] = 0;
  return *text == 0 ? TEXT_OK : TEXT_CUT;
}

template <typename Char>
static int copy_to(Char* out, size_t capacity, const Char* text) {
  if (out == nullptr || text == nullptr || !capacity_is_valid(capacity))
    return TEXT_INVALID;
  return copy_from(out, 0, capacity, text);
}

template <typename Char>
static int append_to(Char* out, size_t capacity, const Char* text) {
  if (out == nullptr || text == nullptr || !capacity_is_valid(capacity))
    return TEXT_INVALID;
  size_t end = 0;
  while (end < capacity && out[end] != 0) ++end;
  if (end == capacity) return TEXT_INVALID;
  return copy_from(out, end, capacity, text);
}

int text_copy(char* out, size_t capacity, const char* text) {
  return copy_to(out, capacity, text);
}

int text_append(char* out, size_t capacity, const char* text) {
  return append_to(out, capacity, text);
}

int wide_copy(zchar* out, size_t capacity, const zchar* text) {
  return copy_to(out, capacity, text);
}

int text_format(char* out, size_t capacity, const char* format, ...) {
  if (out == nullptr || format == nullptr || !capacity_is_valid(capacity))
    return TEXT_INVALID;
  va_list arguments;
  va_start(arguments, format);
  int needed = vsnprintf(out, capacity, format, arguments);
  va_end(arguments);
  // After a failed format the buffer's content is not dependable, so it becomes an empty text.
  if (needed < 0) {
    out[0] = '\0';
    return TEXT_INVALID;
  }
  // needed excludes the terminator: 8 characters in a capacity of 8 are cut to 7.
  return static_cast<size_t>(needed) < capacity ? TEXT_OK : TEXT_CUT;
}
