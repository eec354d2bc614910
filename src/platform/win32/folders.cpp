#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include "platform/platform.h"
#include "platform/win32/folder.h"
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

// ---- Record folders -------------------------------------------------------

// Opens path itself, not what a junction or symbolic link there points to,
// and refuses it unless it is a plain folder. Without delete sharing nobody
// can rename the folder or swap a link in for it while the handle is held.
static int open_checked(const wchar_t* path, PlatFolder** folder) {
  if (folder == nullptr) return PLAT_OPEN_FAILED;
  size_t length = 0;
  while (path[length] != 0) ++length;
  if (length == 0 || length >= PLAT_PATH_CAPACITY) return PLAT_OPEN_FAILED;
  HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? PLAT_OPEN_MISSING
               : PLAT_OPEN_FAILED;
  }
  BY_HANDLE_FILE_INFORMATION info;
  PlatFolder* opened = nullptr;
  if (GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    opened = static_cast<PlatFolder*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                                sizeof *opened));
  if (opened == nullptr) {
    CloseHandle(handle);
    return PLAT_OPEN_FAILED;
  }
  opened->handle = handle;
  for (size_t i = 0; i <= length; ++i) opened->path[i] = path[i];
  opened->last_write = (static_cast<ULONGLONG>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                       info.ftLastWriteTime.dwLowDateTime;
  *folder = opened;
  return PLAT_OPEN_DONE;
}

int plat_folder_open(const zchar* path, PlatFolder** folder) {
  if (path == nullptr) return PLAT_OPEN_FAILED;
  return open_checked(wide(path), folder);
}

int plat_folder_open_child(PlatFolder* parent, const zchar* name,
                           PlatFolder** child) {
  if (parent == nullptr || name == nullptr || name[0] == 0) return PLAT_OPEN_FAILED;
  wchar_t path[PLAT_PATH_CAPACITY];
  size_t used = 0;
  for (const wchar_t* p = parent->path; *p != 0; ++p) path[used++] = *p;
  path[used++] = L'\\';
  for (const zchar* p = name; *p != 0; ++p) {
    if (*p == u'\\' || *p == u'/' || used + 1 >= PLAT_PATH_CAPACITY) return PLAT_OPEN_FAILED;
    path[used++] = static_cast<wchar_t>(*p);
  }
  path[used] = 0;
  return open_checked(path, child);
}

void plat_folder_close(PlatFolder* folder) {
  if (folder == nullptr) return;
  CloseHandle(folder->handle);
  HeapFree(GetProcessHeap(), 0, folder);
}
