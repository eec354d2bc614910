// The library's UTF-16 text as the W functions take it: wchar_t is the same
// 16-bit unit on Windows.
#ifndef ZENTOR_WIN32_WIDE_TEXT_H
#define ZENTOR_WIN32_WIDE_TEXT_H

#include <stddef.h>

#include "platform/platform.h"

static_assert(sizeof(wchar_t) == sizeof(zchar), "wchar_t is UTF-16 on Windows");

inline wchar_t* wide(zchar* text) { return reinterpret_cast<wchar_t*>(text); }

inline const wchar_t* wide(const zchar* text) {
  return reinterpret_cast<const wchar_t*>(text);
}

// The length of a zero-terminated wide text, in units.
inline size_t wide_units(const wchar_t* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

#endif
