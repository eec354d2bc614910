/*
 * Wraps shell and file-attribute calls for the caller's UTF-16 paths, answering null arguments
 * with a failure result before any system call; paths are filled, extended or pointed into in
 * place.
 */
#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

int plat_common_app_data(zchar* path) {
  if (path == nullptr) return 0;
  HRESULT result = SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr,
                                    SHGFP_TYPE_CURRENT, wide(path));
  return SUCCEEDED(result) ? 1 : 0;
}

int plat_path_append(zchar* path, const zchar* more) {
  if (path == nullptr || more == nullptr) return 0;
  // PathAppendW takes no capacity, so path needs room for MAX_PATH units.
  return PathAppendW(wide(path), wide(more)) ? 1 : 0;
}

zchar* plat_path_extension(zchar* path) {
  if (path == nullptr) return nullptr;
  // Without an extension the result points at path's terminator, not null.
  return reinterpret_cast<zchar*>(PathFindExtensionW(wide(path)));
}

int plat_path_kind(const zchar* path) {
  if (path == nullptr) return PLAT_PATH_NONE;
  DWORD attributes = GetFileAttributesW(wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return PLAT_PATH_NONE;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PLAT_PATH_DIRECTORY
                                                 : PLAT_PATH_FILE;
}
