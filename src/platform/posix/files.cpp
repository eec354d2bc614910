#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/folder.h"
#include "platform/posix/machine_root.h"

// "~ktq" + 16 hex digits + ".tmp": never ends in ".KTQ", so a collector
// never takes a temporary file for a record.
enum { TEMP_NAME_CAPACITY = 4 + 16 + 4 + 1, TEMP_NAME_ATTEMPTS = 8 };

// A temporary file left by a dead writer is removed once neither it nor its
// folder has changed for this long; no live writer keeps one that long.
static const time_t kStaleSeconds = 10;

struct PlatFile {
  int fd;
  int folder_fd;                  // the folder it lives in; not owned
  int named;                      // 0 while it has no name at all (O_TMPFILE)
  char name[TEMP_NAME_CAPACITY];  // its temporary name once it has one
  uint64_t end;                   // bytes that plat_file_write has written
};

// 64 random bits; from the clock and the process when the kernel has none
// to give, which still differs between writers and between attempts.
static uint64_t random_bits(void) {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  value = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
          (static_cast<uint64_t>(getpid()) << 40) ^ reinterpret_cast<uintptr_t>(&now);
  return value * 0x9E3779B97F4A7C15ull;
}

static void random_temp_name(char name[TEMP_NAME_CAPACITY]) {
  static const char digits[] = "0123456789ABCDEF";
  uint64_t bits = random_bits();
  memcpy(name, "~ktq", 4);
  for (int i = 0; i < 16; ++i) name[4 + i] = digits[(bits >> (60 - 4 * i)) & 0xF];
  memcpy(name + 20, ".tmp", 5);
}

static int is_temp_name(const char* name) {
  return strlen(name) == TEMP_NAME_CAPACITY - 1 && strncmp(name, "~ktq", 4) == 0 &&
         strcmp(name + 20, ".tmp") == 0;
}

// Removes temporary files that dead writers left in the folder. It runs only
// when the folder itself has not changed for kStaleSeconds, so a folder in
// steady use is not scanned on every call.
static void sweep_stale_temp_files(int folder_fd) {
  struct stat folder;
  time_t now = time(nullptr);
  if (fstat(folder_fd, &folder) != 0 || now - folder.st_mtime < kStaleSeconds) return;
  int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return;
  }
  while (struct dirent* entry = readdir(listing)) {
    if (!is_temp_name(entry->d_name)) continue;
    struct stat status;
    if (fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && now - status.st_mtime >= kStaleSeconds)
      unlinkat(folder_fd, entry->d_name, 0);
  }
  closedir(listing);
}

// A named temporary file, for file systems without O_TMPFILE. Exclusive
// creation never opens an existing name, links included.
static int create_named(int folder_fd, PlatFile* file) {
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    random_temp_name(file->name);
    file->fd =
        openat(folder_fd, file->name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file->fd >= 0) {
      file->named = 1;
      return 1;
    }
    if (errno != EEXIST) return 0;
  }
  return 0;
}

// The file has no name until it is whole, so a writer killed while writing
// leaves nothing. Its mode is forced to 0666 past the umask, as the folder's
// list lets every user replace a record on Windows.
int plat_file_create_temp(PlatFolder* folder, PlatFile** file) {
  if (folder == nullptr || file == nullptr) return 0;
  sweep_stale_temp_files(folder->fd);
  PlatFile* created = static_cast<PlatFile*>(calloc(1, sizeof *created));
  if (created == nullptr) return 0;
  created->folder_fd = folder->fd;
  created->fd = openat(folder->fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (created->fd < 0) {
    int unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
    if (!unsupported || !create_named(folder->fd, created)) {
      free(created);
      return 0;
    }
  }
  if (fchmod(created->fd, 0666) != 0) {
    plat_file_discard(created);
    return 0;
  }
  *file = created;
  return 1;
}

int plat_file_write(PlatFile* file, const void* data, uint32_t size, uint32_t* written) {
  if (file == nullptr || written == nullptr || (data == nullptr && size > 0)) return 0;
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
  file->end += done;
  return ok;
}

// pwrite leaves the descriptor's own position, where plat_file_write goes
// on, as it was.
int plat_file_write_at(PlatFile* file, uint64_t offset, const void* data, uint32_t size,
                       uint32_t* written) {
  if (file == nullptr || written == nullptr || (data == nullptr && size > 0)) return 0;
  if (offset > file->end || size > file->end - offset) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  int ok = 1;
  while (done < size) {
    ssize_t n = pwrite(file->fd, bytes + done, size - done, static_cast<off_t>(offset + done));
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

// Links the unnamed file at its temporary name through /proc.
static int link_by_proc(PlatFile* file) {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file->fd);
  return linkat(AT_FDCWD, proc_path, file->folder_fd, file->name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives an unnamed file a random temporary name in its folder: by
// descriptor, which needs CAP_DAC_READ_SEARCH and saves the kernel the walk
// through /proc, else through /proc, which needs no privilege; the /proc
// path is only formatted then.
static int link_unnamed(PlatFile* file) {
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    random_temp_name(file->name);
    if (linkat(file->fd, "", file->folder_fd, file->name, AT_EMPTY_PATH) == 0 ||
        (errno != EEXIST && link_by_proc(file))) {
      file->named = 1;
      return 1;
    }
    if (errno != EEXIST) return 0;
  }
  return 0;
}

// rename replaces a record, or a link planted at its name, in one step and
// never follows a link there.
int plat_file_commit(PlatFile* file, PlatFolder* folder, const zchar* name) {
  if (file == nullptr) return 0;
  char native[NATIVE_PATH_CAPACITY];
  if (folder == nullptr || folder->fd != file->folder_fd ||
      !path_to_native(name, native, sizeof native) || native[0] == '\0' ||
      strchr(native, '/') != nullptr || (!file->named && !link_unnamed(file))) {
    plat_file_discard(file);
    return 0;
  }
  int closed = close(file->fd) == 0;
  int moved = closed && renameat(file->folder_fd, file->name, file->folder_fd, native) == 0;
  if (!moved) unlinkat(file->folder_fd, file->name, 0);
  free(file);
  return moved;
}

void plat_file_discard(PlatFile* file) {
  if (file == nullptr) return;
  close(file->fd);
  if (file->named) unlinkat(file->folder_fd, file->name, 0);
  free(file);
}
