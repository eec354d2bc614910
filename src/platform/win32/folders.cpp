#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include "platform/platform.h"
#include "platform/win32/folder.h"
#include "platform/win32/wide_text.h"

// ntdll exports it; the toolchain's headers do not declare it.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID apc_context, PIO_STATUS_BLOCK status_block,
                                               PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS kind, BOOLEAN single_entry,
                                               PUNICODE_STRING mask, BOOLEAN restart);

// The descriptor from the SDDL conversion stands for the opaque security;
// it lives in local memory.
int plat_security_from_sddl(const zchar* sddl, PlatSecurity** security) {
  if (sddl == nullptr || security == nullptr) return 0;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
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
  if (path == nullptr) return PLAT_CREATE_FAILED;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, const_cast<PlatSecurity*>(security), FALSE};
  int result =
      SHCreateDirectoryExW(nullptr, wide(path), security != nullptr ? &attributes : nullptr);
  if (result == ERROR_SUCCESS) return PLAT_CREATE_DONE;
  if (result == ERROR_ALREADY_EXISTS || result == ERROR_FILE_EXISTS) return PLAT_CREATE_EXISTS;
  return PLAT_CREATE_FAILED;
}

// ---- Record folders -------------------------------------------------------

int final_path_of(HANDLE handle, wchar_t out[FINAL_PATH_UNITS]) {
  DWORD units = GetFinalPathNameByHandleW(handle, out, FINAL_PATH_UNITS, FILE_NAME_NORMALIZED);
  return units > 0 && units < FINAL_PATH_UNITS;
}

int is_child_path(const wchar_t* final, const wchar_t* parent, const wchar_t* name) {
  size_t parent_units = wide_units(parent);
  size_t name_units = wide_units(name);
  if (wide_units(final) != parent_units + 1 + name_units || final[parent_units] != L'\\') return 0;
  return CompareStringOrdinal(final, static_cast<int>(parent_units), parent,
                              static_cast<int>(parent_units), TRUE) == CSTR_EQUAL &&
         CompareStringOrdinal(final + parent_units + 1, static_cast<int>(name_units), name,
                              static_cast<int>(name_units), TRUE) == CSTR_EQUAL;
}

// The attributes and times of an open handle. GetFileInformationByHandle
// would also ask for the volume's serial number, which costs Wine about a
// millisecond for a folder.
static int basic_information_of(HANDLE handle, FILE_BASIC_INFORMATION* info) {
  IO_STATUS_BLOCK status_block;
  return NT_SUCCESS(
      NtQueryInformationFile(handle, &status_block, info, sizeof *info, FileBasicInformation));
}

// Relative to the held handle, the file lands in the folder that was
// checked even when its path now names another place.
NTSTATUS open_in_folder(const PlatFolder* folder, const wchar_t* name, ACCESS_MASK access,
                        ULONG share, ULONG disposition, HANDLE* file) {
  UNICODE_STRING object_name;
  object_name.Length = static_cast<USHORT>(wide_units(name) * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  object_name.Buffer = const_cast<wchar_t*>(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder->handle,
                             nullptr);
  IO_STATUS_BLOCK status_block;
  return NtCreateFile(
      file, access | SYNCHRONIZE, &attributes, &status_block, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      disposition, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
      nullptr, 0);
}

int file_number_of(HANDLE handle, LONGLONG* number) {
  FILE_INTERNAL_INFORMATION internal;
  IO_STATUS_BLOCK status_block;
  if (!NT_SUCCESS(NtQueryInformationFile(handle, &status_block, &internal, sizeof internal,
                                         FileInternalInformation)))
    return 0;
  *number = internal.IndexNumber.QuadPart;
  return 1;
}

// 1 when the parent's own listing holds name as a plain folder (no link,
// junction or mount point) with the file number of the open folder. The
// listing and the number come from the handles, not from their names:
// Wine names a handle by resolving its path again after the open, so a
// link swapped out between the two leaves a handle to the link's target
// under the name of the real folder.
static int is_listed_in(HANDLE parent, const wchar_t* name, HANDLE folder) {
  LONGLONG number = 0;
  if (!file_number_of(folder, &number) || number == 0) return 0;
  size_t units = wide_units(name);
  if (units == 0 || units >= PLAT_PATH_CAPACITY) return 0;
  UNICODE_STRING mask;
  mask.Length = static_cast<USHORT>(units * sizeof(wchar_t));
  mask.MaximumLength = mask.Length;
  mask.Buffer = const_cast<wchar_t*>(name);
  enum { LISTING_BYTES = 4096 };
  alignas(LONGLONG) unsigned char listing[LISTING_BYTES];
  for (BOOLEAN restart = TRUE;; restart = FALSE) {
    IO_STATUS_BLOCK status_block;
    NTSTATUS status =
        NtQueryDirectoryFile(parent, nullptr, nullptr, nullptr, &status_block, listing,
                             LISTING_BYTES, FileIdBothDirectoryInformation, FALSE, &mask, restart);
    if (!NT_SUCCESS(status)) return 0;
    for (size_t at = 0;;) {
      const FILE_ID_BOTH_DIR_INFO* entry =
          reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing + at);
      if (entry->FileNameLength == mask.Length &&
          CompareStringOrdinal(entry->FileName, static_cast<int>(units), name,
                               static_cast<int>(units), TRUE) == CSTR_EQUAL)
        return (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
               !(entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
               entry->FileId.QuadPart == number;
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

// Opens path itself, not what a junction or symbolic link there points to,
// and refuses it unless it is a plain folder that the system places right
// below parent_final as name, and that the parent's listing holds as name:
// a link that does not report itself as a reparse point (a unix symlink
// under Wine) still resolves elsewhere. Without delete sharing nobody can
// rename the folder or swap a link in for it while the handle is held.
static int open_checked(const wchar_t* path, HANDLE parent, const wchar_t* parent_final,
                        const wchar_t* name, PlatFolder** folder) {
  if (folder == nullptr) return PLAT_OPEN_FAILED;
  size_t length = wide_units(path);
  if (length == 0 || length >= PLAT_PATH_CAPACITY) return PLAT_OPEN_FAILED;
  HANDLE handle =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PLAT_OPEN_MISSING
                                                                          : PLAT_OPEN_FAILED;
  }
  FILE_BASIC_INFORMATION info;
  PlatFolder* opened =
      static_cast<PlatFolder*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *opened));
  if (opened == nullptr || !basic_information_of(handle, &info) ||
      !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !final_path_of(handle, opened->final_path) ||
      !is_child_path(opened->final_path, parent_final, name) ||
      !is_listed_in(parent, name, handle)) {
    if (opened != nullptr) HeapFree(GetProcessHeap(), 0, opened);
    CloseHandle(handle);
    return PLAT_OPEN_FAILED;
  }
  opened->handle = handle;
  for (size_t i = 0; i <= length; ++i) opened->path[i] = path[i];
  opened->last_write = static_cast<ULONGLONG>(info.LastWriteTime.QuadPart);
  *folder = opened;
  return PLAT_OPEN_DONE;
}

// The folder's parent may be a link (an administrator's redirect of the
// application-data folder); only the folder itself is checked.
int plat_folder_open(const zchar* path, PlatFolder** folder) {
  if (path == nullptr || folder == nullptr) return PLAT_OPEN_FAILED;
  const wchar_t* full = wide(path);
  size_t length = wide_units(full);
  size_t slash = length;
  while (slash > 0 && full[slash - 1] != L'\\') --slash;
  if (slash < 2 || slash == length || length >= PLAT_PATH_CAPACITY) return PLAT_OPEN_FAILED;
  wchar_t parent[PLAT_PATH_CAPACITY];
  for (size_t i = 0; i + 1 < slash; ++i) parent[i] = full[i];
  parent[slash - 1] = 0;
  // "C:" alone names the drive's current folder; its root is "C:\".
  if (slash - 1 == 2 && parent[1] == L':') {
    parent[2] = L'\\';
    parent[3] = 0;
  }
  HANDLE parent_handle =
      CreateFileW(parent, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (parent_handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PLAT_OPEN_MISSING
                                                                          : PLAT_OPEN_FAILED;
  }
  wchar_t parent_final[FINAL_PATH_UNITS];
  if (!final_path_of(parent_handle, parent_final)) {
    CloseHandle(parent_handle);
    return PLAT_OPEN_FAILED;
  }
  // A drive's root is the one final path that ends in a separator.
  size_t final_units = wide_units(parent_final);
  if (final_units > 0 && parent_final[final_units - 1] == L'\\') parent_final[final_units - 1] = 0;
  int opened = open_checked(full, parent_handle, parent_final, full + slash, folder);
  CloseHandle(parent_handle);
  return opened;
}

int plat_folder_open_child(PlatFolder* parent, const zchar* name, PlatFolder** child) {
  if (parent == nullptr || name == nullptr || name[0] == 0 || child == nullptr)
    return PLAT_OPEN_FAILED;
  wchar_t path[PLAT_PATH_CAPACITY];
  size_t used = 0;
  for (const wchar_t* p = parent->path; *p != 0; ++p) path[used++] = *p;
  path[used++] = L'\\';
  size_t name_start = used;
  for (const zchar* p = name; *p != 0; ++p) {
    if (*p == u'\\' || *p == u'/' || used + 1 >= PLAT_PATH_CAPACITY) return PLAT_OPEN_FAILED;
    path[used++] = static_cast<wchar_t>(*p);
  }
  path[used] = 0;
  return open_checked(path, parent->handle, parent->final_path, path + name_start, child);
}

void plat_folder_close(PlatFolder* folder) {
  if (folder == nullptr) return;
  CloseHandle(folder->handle);
  HeapFree(GetProcessHeap(), 0, folder);
}
