// The library's UTF-16 text as the W functions take it: wchar_t is the same
// 16-bit unit on Windows.
#ifndef ZENTOR_WIN32_WIDE_TEXT_H
#define ZENTOR_WIN32_WIDE_TEXT_H

#include "platform/platform.h"

static_assert(sizeof(wchar_t) == sizeof(zchar), "wchar_t is UTF-16 on Windows");

inline wchar_t* wide(zchar* text) { return reinterpret_cast<wchar_t*>(text); }

inline const wchar_t* wide(const zchar* text) {
  return reinterpret_cast<const wchar_t*>(text);
}

#endif
