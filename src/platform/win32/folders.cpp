#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

// The descriptor from the SDDL conversion stands for the opaque security;
// it lives in local memory.
int plat_security_from_sddl(const zchar* sddl, PlatSecurity** security) {
  if (sddl == nullptr || security == nullptr) return 0;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          wide(sddl), SDDL_REVISION_1, &descriptor,
          nullptr))
    return 0;
  *security = static_cast<PlatSecurity*>(descriptor);
  return 1;
}

void plat_security_free(PlatSecurity* security) {
  if (security != nullptr) LocalFree(security);
}

// SHCreateDirectoryExW reports ERROR_ALREADY_EXISTS both for a folder and for
// a regular file of that name.
int plat_directory_create(const zchar* path, const PlatSecurity* security) {
  SECURITY_ATTRIBUTES attributes = {sizeof attributes,
                                    const_cast<PlatSecurity*>(security), FALSE};
  int result = SHCreateDirectoryExW(nullptr, wide(path),
                                    security != nullptr ? &attributes : nullptr);
  if (result == ERROR_SUCCESS) return PLAT_CREATE_DONE;
  if (result == ERROR_ALREADY_EXISTS || result == ERROR_FILE_EXISTS)
    return PLAT_CREATE_EXISTS;
  return PLAT_CREATE_FAILED;
}
