// The Win32 form of an open record folder, shared by folders.cpp, which
// opens and checks it, and files.cpp, which creates and names records in it.
#ifndef ZENTOR_WIN32_FOLDER_H
#define ZENTOR_WIN32_FOLDER_H

#include <windows.h>

#include "platform/platform.h"

struct PlatFolder {
  HANDLE handle;                       // held without delete sharing: pins the path
  wchar_t path[PLAT_PATH_CAPACITY];    // the checked path, no separator at its end
  ULONGLONG last_write;                // file-time count of the folder's last change
};

#endif
