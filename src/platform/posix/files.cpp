#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/machine_root.h"

struct PlatFile {
  int fd;
};

// Exclusive creation never opens an existing name, links included; the mode
// is forced to 0666 past the umask, as the folder's list lets every user
// replace a record on Windows.
int plat_file_create_new(const zchar* path, PlatFile** file) {
  if (file == nullptr) return PLAT_CREATE_FAILED;
  char native[NATIVE_PATH_CAPACITY];
  if (!path_to_native(path, native, sizeof native)) return PLAT_CREATE_FAILED;
  PlatFile* opened = static_cast<PlatFile*>(calloc(1, sizeof *opened));
  if (opened == nullptr) return PLAT_CREATE_FAILED;
  int fd = open(native, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    int taken = errno == EEXIST;
    free(opened);
    return taken ? PLAT_CREATE_EXISTS : PLAT_CREATE_FAILED;
  }
  if (fchmod(fd, 0666) != 0) {
    close(fd);
    unlink(native);
    free(opened);
    return PLAT_CREATE_FAILED;
  }
  opened->fd = fd;
  *file = opened;
  return PLAT_CREATE_DONE;
}

int plat_file_write(PlatFile* file, const void* data, uint32_t size,
                    uint32_t* written) {
  if (file == nullptr || written == nullptr || (data == nullptr && size > 0))
    return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  int ok = 1;
  while (done < size) {
    ssize_t n = write(file->fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = 0;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  *written = done;
  return ok;
}

int plat_file_close(PlatFile* file) {
  if (file == nullptr) return 0;
  int closed = close(file->fd) == 0;
  free(file);
  return closed;
}

int plat_file_replace(const zchar* from, const zchar* to) {
  char native_from[NATIVE_PATH_CAPACITY];
  char native_to[NATIVE_PATH_CAPACITY];
  if (!path_to_native(from, native_from, sizeof native_from) ||
      !path_to_native(to, native_to, sizeof native_to))
    return 0;
  return rename(native_from, native_to) == 0;
}

int plat_file_delete(const zchar* path) {
  char native[NATIVE_PATH_CAPACITY];
  if (!path_to_native(path, native, sizeof native)) return 0;
  return unlink(native) == 0;
}

// The process id above the thread id: unique among live threads.
uint64_t plat_unique_token(void) {
  uint64_t process = static_cast<uint64_t>(getpid());
  uint64_t thread = static_cast<uint64_t>(gettid()) & 0xffffffffu;
  return process << 32 | thread;
}
