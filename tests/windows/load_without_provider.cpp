// Loads ZentorAppInfo.dll at run time, as a program that does not link
// against it would, and makes one call, in a process where the system's
// cryptographic provider (rsaenh.dll) cannot be loaded. Nothing the DLL
// needs at load time may depend on that library; a call may then fail (the
// record needs the provider's MD5), but must return.
// Exit status: 0 the DLL loaded and the call returned 0 or 1; 2 rsaenh.dll
// could be loaded after all, so the run proves nothing; 3 the DLL did not
// load; 4 it has no WriteAppInfoW; 5 the call returned something else.
#include <windows.h>

#include <cstdio>

#include "zentor/appinfo.h"

int wmain() {
  if (HMODULE provider = LoadLibraryW(L"rsaenh.dll")) {
    FreeLibrary(provider);
    std::printf("rsaenh.dll is available: run this with it disabled\n");
    return 2;
  }
  HMODULE dll = LoadLibraryW(L"ZentorAppInfo.dll");
  if (dll == nullptr) {
    std::printf("LoadLibraryW(ZentorAppInfo.dll) failed: %lu\n", GetLastError());
    return 3;
  }
  auto write = reinterpret_cast<decltype(&WriteAppInfoW)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "WriteAppInfoW")));
  if (write == nullptr) {
    std::printf("no WriteAppInfoW\n");
    FreeLibrary(dll);
    return 4;
  }
  int result = write(L"without-provider.txt", nullptr, L"no provider");
  std::printf("WriteAppInfoW returned %d\n", result);
  FreeLibrary(dll);
  return result == 0 || result == 1 ? 0 : 5;
}
