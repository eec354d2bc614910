#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

// The key handle itself stands for the opaque key.
static HKEY key_handle(PlatSettings* key) { return reinterpret_cast<HKEY>(key); }

int plat_settings_open(const zchar* key_path, PlatSettings** key) {
  if (key_path == nullptr || key == nullptr) return 0;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(key_path), 0, KEY_READ, &opened) !=
      ERROR_SUCCESS)
    return 0;
  *key = reinterpret_cast<PlatSettings*>(opened);
  return 1;
}

// ERROR_MORE_DATA (a value larger than capacity) and every other failure
// count as a missing value.
int plat_settings_read(PlatSettings* key, const zchar* name, void* data,
                       uint32_t capacity, uint32_t* size) {
  if (key == nullptr || size == nullptr) return 0;
  DWORD length = capacity;
  if (RegQueryValueExW(key_handle(key), wide(name), nullptr, nullptr,
                       static_cast<BYTE*>(data), &length) != ERROR_SUCCESS)
    return 0;
  *size = length;
  return 1;
}

void plat_settings_close(PlatSettings* key) {
  if (key != nullptr) RegCloseKey(key_handle(key));
}
