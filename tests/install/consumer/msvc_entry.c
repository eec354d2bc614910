/* The program that MSVC's linker would make: no C runtime, only the DLL
   through ZentorAppInfo.lib. Its entry point returns 0 when the record was
   written. */
#include <zentor/appinfo.h>

int __stdcall zentor_entry(void) {
  return WriteAppInfoW(ZENTOR_TEXT(ZENTOR_CONSUMER_NAME ".txt"), 0,
                       ZENTOR_TEXT("Grüße from lld-link ✓")) == 1 ? 0 : 1;
}
