#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

// The key handle itself stands for the opaque key.
static HKEY key_handle(PlatSettings* key) { return reinterpret_cast<HKEY>(key); }

// A key or value that does not exist is absent; access denied and every
// other failure mean it may be there but cannot be read.
static int failure_kind(LONG error) {
  return error == ERROR_FILE_NOT_FOUND ? PLAT_SETTING_ABSENT
                                       : PLAT_SETTING_UNREADABLE;
}

// The key is read in the 64-bit view: a 32-bit DLL under WoW64 would
// otherwise be redirected to Software\Wow6432Node, and every caller of
// either width must see the one key the installer wrote. A 64-bit process
// is in that view anyway, and 32-bit Windows ignores the flag.
int plat_settings_open(const zchar* key_path, PlatSettings** key) {
  if (key_path == nullptr || key == nullptr) return PLAT_SETTING_UNREADABLE;
  HKEY opened = nullptr;
  LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(key_path), 0,
                             KEY_READ | KEY_WOW64_64KEY, &opened);
  if (error != ERROR_SUCCESS) return failure_kind(error);
  *key = reinterpret_cast<PlatSettings*>(opened);
  return PLAT_SETTING_OK;
}

// ERROR_MORE_DATA (a value larger than capacity) counts as a missing value.
int plat_settings_read(PlatSettings* key, const zchar* name, void* data,
                       uint32_t capacity, uint32_t* size) {
  if (key == nullptr || name == nullptr || size == nullptr || (data == nullptr && capacity > 0))
    return PLAT_SETTING_UNREADABLE;
  DWORD length = capacity;
  LONG error = RegQueryValueExW(key_handle(key), wide(name), nullptr, nullptr,
                                static_cast<BYTE*>(data), &length);
  if (error == ERROR_MORE_DATA) return PLAT_SETTING_ABSENT;
  if (error != ERROR_SUCCESS) return failure_kind(error);
  *size = length;
  return PLAT_SETTING_OK;
}

void plat_settings_close(PlatSettings* key) {
  if (key != nullptr) RegCloseKey(key_handle(key));
}
