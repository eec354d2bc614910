// The Win32 form of an open record folder, shared by folders.cpp, which
// opens and checks it, and files.cpp, which creates and names records in it.
#ifndef ZENTOR_WIN32_FOLDER_H
#define ZENTOR_WIN32_FOLDER_H

#include <windows.h>
#include <winternl.h>

#include "platform/platform.h"

enum { FINAL_PATH_UNITS = 2 * PLAT_PATH_CAPACITY };

struct PlatFolder {
  HANDLE handle;                         // held without delete sharing: pins the path
  wchar_t path[PLAT_PATH_CAPACITY];      // the checked path, no separator at its end
  ULONGLONG last_write;                  // file-time count of the folder's last change
  wchar_t final_path[FINAL_PATH_UNITS];  // where the system says the handle is
};

// Where the system says an open handle is; 0 when it cannot tell or the
// answer does not fit.
int final_path_of(HANDLE handle, wchar_t out[FINAL_PATH_UNITS]);

// The file number of an open handle on its volume, which a rename keeps.
int file_number_of(HANDLE handle, LONGLONG* number);

// 1 when final is exactly parent + '\' + name, letter case aside.
int is_child_path(const wchar_t* final, const wchar_t* parent, const wchar_t* name);

// Opens or creates the file name (one component) relative to the folder's
// handle, never through a link or reparse point at name, with synchronous
// I/O; the system's status comes back as it is.
NTSTATUS open_in_folder(const PlatFolder* folder, const wchar_t* name, ACCESS_MASK access,
                        ULONG share, ULONG disposition, HANDLE* file);

#endif
