#include <string.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "platform/posix/machine_root.h"

static size_t wide_length(const zchar* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// The machine-wide application data of the port: <root>/var/lib.
int plat_common_app_data(zchar* path) {
  if (path == nullptr) return 0;
  char native[MACHINE_PATH_CAPACITY];
  if (!machine_path("var/lib", native, sizeof native)) return 0;
  return path_from_native(native, path, PLAT_PATH_CAPACITY);
}

// One '/' between the two parts, added only when neither side has one.
int plat_path_append(zchar* path, const zchar* more) {
  if (path == nullptr || more == nullptr) return 0;
  size_t length = wide_length(path);
  size_t more_length = wide_length(more);
  int separator = length > 0 && path[length - 1] != u'/' && more[0] != u'/';
  if (length + separator + more_length + 1 > PLAT_PATH_CAPACITY) return 0;
  if (separator) path[length++] = u'/';
  memcpy(path + length, more, (more_length + 1) * sizeof(zchar));
  return 1;
}

// The last dot of the final component; a space ends a candidate, so
// "a.b c" has no extension, as Windows reads names.
zchar* plat_path_extension(zchar* path) {
  if (path == nullptr) return nullptr;
  zchar* dot = nullptr;
  zchar* p = path;
  for (; *p != 0; ++p) {
    if (*p == u'/' || *p == u' ')
      dot = nullptr;
    else if (*p == u'.')
      dot = p;
  }
  return dot != nullptr ? dot : p;
}

// stat follows links: a link to a folder counts as a folder, as Windows
// reports the attributes of the resolved name. Anything that exists and is
// not a folder counts as a file.
int plat_path_kind(const zchar* path) {
  char native[NATIVE_PATH_CAPACITY];
  if (!path_to_native(path, native, sizeof native)) return PLAT_PATH_NONE;
  struct stat status;
  if (stat(native, &status) != 0) return PLAT_PATH_NONE;
  return S_ISDIR(status.st_mode) ? PLAT_PATH_DIRECTORY : PLAT_PATH_FILE;
}
