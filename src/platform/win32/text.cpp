#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

int plat_utf16_to_utf8(const zchar* text, char* out, int capacity) {
  if (text == nullptr || capacity < 0 || (out == nullptr && capacity != 0)) return 0;
  return WideCharToMultiByte(CP_UTF8, 0, wide(text),
                             -1, out, capacity, nullptr, nullptr);
}

int plat_ansi_to_utf16(const char* text, zchar* out, int capacity) {
  if (text == nullptr || capacity < 0 || (out == nullptr && capacity != 0)) return 0;
  return MultiByteToWideChar(CP_ACP, 0, text, -1, wide(out),
                             capacity);
}
