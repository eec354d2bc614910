#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/machine_root.h"

// The key is a directory under <root>/etc; each value is a file in it.
struct PlatSettings {
  int directory;  // open descriptor of the key's directory
};

static int is_separator(zchar c) { return c == u'\\'; }

// Maps u"Software\\A\\B" to "etc/A/B". Only keys under Software exist on
// the port; empty and dot components are refused so the key stays under etc.
static int settings_directory(const zchar* key_path, char* out, size_t capacity) {
  static const char16_t prefix[] = u"Software\\";
  const size_t prefix_length = sizeof prefix / sizeof prefix[0] - 1;
  for (size_t i = 0; i < prefix_length; ++i)
    if (key_path[i] != prefix[i]) return 0;
  zchar relative[PLAT_PATH_CAPACITY] = u"etc/";
  size_t used = 4;
  size_t component = used;
  for (const zchar* p = key_path + prefix_length;; ++p) {
    if (*p == 0 || is_separator(*p)) {
      size_t length = used - component;
      if (length == 0) return 0;
      if (relative[component] == u'.' &&
          (length == 1 || (length == 2 && relative[component + 1] == u'.')))
        return 0;
      if (*p == 0) break;
    }
    if (*p == u'/') return 0;
    if (used + 2 > PLAT_PATH_CAPACITY) return 0;
    relative[used++] = is_separator(*p) ? u'/' : *p;
    if (is_separator(*p)) component = used;
  }
  relative[used] = 0;
  char native[NATIVE_PATH_CAPACITY];
  if (!path_to_native(relative, native, sizeof native)) return 0;
  return machine_path(native, out, capacity);
}

// A key or value that does not exist is absent; any other failure (no
// rights, an I/O error, no descriptors left, a link) means it cannot be read.
static int failure_kind(int error) {
  return error == ENOENT ? PLAT_SETTING_ABSENT : PLAT_SETTING_UNREADABLE;
}

int plat_settings_open(const zchar* key_path, PlatSettings** key) {
  if (key_path == nullptr || key == nullptr) return PLAT_SETTING_UNREADABLE;
  char path[MACHINE_PATH_CAPACITY];
  if (!settings_directory(key_path, path, sizeof path))
    return PLAT_SETTING_UNREADABLE;
  int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return failure_kind(errno);
  PlatSettings* opened = static_cast<PlatSettings*>(calloc(1, sizeof *opened));
  if (opened == nullptr) {
    close(directory);
    return PLAT_SETTING_UNREADABLE;
  }
  opened->directory = directory;
  *key = opened;
  return PLAT_SETTING_OK;
}

// A value name is one file name inside the key's directory, never a path.
static int value_file_name(const zchar* name, char* out, size_t capacity) {
  if (name == nullptr || name[0] == 0) return 0;
  if (!path_to_native(name, out, capacity)) return 0;
  if (strchr(out, '/') != nullptr) return 0;
  return strcmp(out, ".") != 0 && strcmp(out, "..") != 0;
}

// Reads up to size bytes, stopping early at end of file; 0 on an error.
static int read_all(int fd, uint8_t* data, size_t size, size_t* got) {
  size_t used = 0;
  while (used < size) {
    ssize_t n = read(fd, data + used, size - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  *got = used;
  return 1;
}

// A value is a regular file. It is opened without following a link and
// without blocking, so that a FIFO or device planted in its place cannot
// hold the call; anything but a regular file cannot be read.
int plat_settings_read(PlatSettings* key, const zchar* name, void* data,
                       uint32_t capacity, uint32_t* size) {
  if (key == nullptr || size == nullptr || (data == nullptr && capacity > 0))
    return PLAT_SETTING_UNREADABLE;
  char file_name[NATIVE_PATH_CAPACITY];
  if (!value_file_name(name, file_name, sizeof file_name))
    return PLAT_SETTING_ABSENT;
  int fd = openat(key->directory, file_name,
                  O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure_kind(errno);
  int result = PLAT_SETTING_UNREADABLE;
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    // A value larger than the caller's room is not read at all, so data
    // stays as it was, like the registry's ERROR_MORE_DATA.
    if (static_cast<uint64_t>(status.st_size) > capacity) {
      result = PLAT_SETTING_ABSENT;
    } else {
      size_t got = 0;
      if (read_all(fd, static_cast<uint8_t*>(data),
                   static_cast<size_t>(status.st_size), &got)) {
        *size = static_cast<uint32_t>(got);
        result = PLAT_SETTING_OK;
      }
    }
  }
  close(fd);
  return result;
}

void plat_settings_close(PlatSettings* key) {
  if (key == nullptr) return;
  close(key->directory);
  free(key);
}
