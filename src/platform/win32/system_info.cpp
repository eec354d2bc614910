/*
 * Reports the Windows version and the machine's native processor architecture. The version reaches
 * the caller's structure only after the query succeeds. The architecture takes a full kernel32
 * path, a load, a lookup and a call; a step that fails leaves the result at 0, which is also the
 * value Windows uses for x86.
 */
#include <windows.h>

#include "platform/platform.h"

int plat_os_version(PlatOsVersion* version) {
  if (version == nullptr) return 0;
  OSVERSIONINFOEXW info;
  ZeroMemory(&info, sizeof info);
  // GetVersionExW recognises the extended structure by this size and fails without it.
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return 0;
  version->major = info.dwMajorVersion;
  version->minor = info.dwMinorVersion;
  version->build = info.dwBuildNumber;
  version->platform_id = info.dwPlatformId;
  version->service_pack_major = info.wServicePackMajor;
  version->service_pack_minor = info.wServicePackMinor;
  return 1;
}

enum { SYSTEM_DIRECTORY_UNITS = 260, KERNEL32_PATH_UNITS = 260 + 1 };

// "<dir>\kernel32.dll" into out, cut at KERNEL32_PATH_UNITS - 1 units.
static void kernel32_path(const wchar_t* directory, wchar_t* out) {
  static const wchar_t suffix[] = L"\\kernel32.dll";
  size_t used = 0;
  // One unit stays reserved for the terminator; a 19-unit directory gives a 32-unit path.
  for (const wchar_t* p = directory; *p != 0 && used + 1 < KERNEL32_PATH_UNITS; ++p)
    out[used++] = *p;
  for (const wchar_t* p = suffix; *p != 0 && used + 1 < KERNEL32_PATH_UNITS; ++p)
    out[used++] = *p;
  out[used] = 0;
}

typedef void(WINAPI* NativeSystemInfoFunction)(SYSTEM_INFO*);

// GetNativeSystemInfo is looked up at run time in the system directory's
// kernel32, so that a 32-bit caller under emulation still learns the
// machine's own architecture.
uint16_t plat_native_architecture(void) {
  wchar_t directory[SYSTEM_DIRECTORY_UNITS] = {0};
  UINT length = GetSystemDirectoryW(directory, SYSTEM_DIRECTORY_UNITS);
  // When the buffer is too small the call returns the size it needs, so 260 or more means no path
  // was stored.
  if (length == 0 || length >= SYSTEM_DIRECTORY_UNITS) return 0;
  wchar_t path[KERNEL32_PATH_UNITS];
  kernel32_path(directory, path);
  HMODULE kernel32 = LoadLibraryW(path);
  if (kernel32 == nullptr) return 0;
  uint16_t architecture = 0;
  FARPROC found = GetProcAddress(kernel32, "GetNativeSystemInfo");
  if (found != nullptr) {
    NativeSystemInfoFunction native_system_info =
        reinterpret_cast<NativeSystemInfoFunction>(reinterpret_cast<void*>(found));
    SYSTEM_INFO info;
    ZeroMemory(&info, sizeof info);
    native_system_info(&info);
    architecture = info.wProcessorArchitecture;
  }
  FreeLibrary(kernel32);
  return architecture;
}
