#include "zentor/appinfo.h"

#include "platform/platform.h"

enum { ANSI_FILE_NAME_UNITS = 260, ANSI_RESERVED_UNITS = 256 };

// Converts the three texts from the ANSI code page and hands them to the
// wide form, whose result it returns unchanged. Every conversion happens
// before the wide form consults the gate.
extern "C" int ZENTOR_CALL WriteAppInfoA(const char* pszFileName,
                                         const char* pszReserved,
                                         const char* pszAppInfo) {
  zchar fileName[ANSI_FILE_NAME_UNITS] = {0};
  if (plat_ansi_to_utf16(pszFileName, fileName, ANSI_FILE_NAME_UNITS) == 0)
    return 0;
  zchar reserved[ANSI_RESERVED_UNITS] = {0};
  if (plat_ansi_to_utf16(pszReserved, reserved, ANSI_RESERVED_UNITS) == 0)
    return 0;
  int units = plat_ansi_to_utf16(pszAppInfo, nullptr, 0);
  if (units <= 0) return 0;
  zchar* appInfo = static_cast<zchar*>(
      plat_heap_alloc(static_cast<size_t>(units) * sizeof(zchar)));
  if (appInfo == nullptr) return 0;
  int result = 0;
  if (plat_ansi_to_utf16(pszAppInfo, appInfo, units) != 0) {
    result = WriteAppInfoW(reinterpret_cast<const ZentorWideChar*>(fileName),
                           reinterpret_cast<const ZentorWideChar*>(reserved),
                           reinterpret_cast<const ZentorWideChar*>(appInfo));
  }
  plat_heap_free(appInfo);
  return result;
}
