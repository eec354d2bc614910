#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/folder.h"
#include "platform/posix/machine_root.h"

// The port has no access-control lists. Any descriptor stands for the one
// the library asks for, which lets every user read, write and delete in the
// data folder, so the folder gets mode 0777 whatever the umask.
struct PlatSecurity {
  mode_t mode;
};

int plat_security_from_sddl(const zchar* sddl, PlatSecurity** security) {
  if (sddl == nullptr || security == nullptr) return 0;
  PlatSecurity* token = static_cast<PlatSecurity*>(calloc(1, sizeof *token));
  if (token == nullptr) return 0;
  token->mode = 0777;
  *security = token;
  return 1;
}

void plat_security_free(PlatSecurity* security) { free(security); }

// Gives a folder this call made the mode meant for it, whatever the umask
// took away; through a descriptor, so a name swapped for a link is not
// followed.
static int set_folder_mode(const char* path, mode_t mode) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int done = fchmod(fd, mode) == 0;
  close(fd);
  return done;
}

// Makes each missing folder between the machine's root and path, as mkdir -p
// does, but never the root itself: a mistyped root must not grow a new tree.
// They get 0755 whatever the umask: only the data folder itself is writable
// by all, so nobody else can swap a folder above it for a link. Failures are
// left for the final mkdir.
static int create_parents(char* path) {
  const char* root = machine_root();
  size_t root_length = strlen(root);
  while (root_length > 1 && root[root_length - 1] == '/') --root_length;
  if (strncmp(path, root, root_length) != 0) return 0;
  struct stat status;
  char saved = path[root_length];
  path[root_length] = '\0';
  int root_is_folder = stat(path, &status) == 0 && S_ISDIR(status.st_mode);
  path[root_length] = saved;
  if (!root_is_folder) return 0;
  for (char* p = path + root_length + 1; *p != '\0'; ++p) {
    if (*p != '/' || p[-1] == '/') continue;
    *p = '\0';
    if (mkdir(path, 0755) == 0) set_folder_mode(path, 0755);
    *p = '/';
  }
  return 1;
}

int plat_directory_create(const zchar* path, const PlatSecurity* security) {
  char native[NATIVE_PATH_CAPACITY];
  if (!path_to_native(path, native, sizeof native) || native[0] == '\0')
    return PLAT_CREATE_FAILED;
  if (!create_parents(native)) return PLAT_CREATE_FAILED;
  if (mkdir(native, 0777) != 0)
    return errno == EEXIST ? PLAT_CREATE_EXISTS : PLAT_CREATE_FAILED;
  if (security != nullptr && !set_folder_mode(native, security->mode))
    return PLAT_CREATE_FAILED;
  return PLAT_CREATE_DONE;
}

// ---- Record folders -------------------------------------------------------

static int open_result(int fd, PlatFolder** folder) {
  if (fd < 0) return errno == ENOENT ? PLAT_OPEN_MISSING : PLAT_OPEN_FAILED;
  PlatFolder* opened = static_cast<PlatFolder*>(calloc(1, sizeof *opened));
  if (opened == nullptr) {
    close(fd);
    return PLAT_OPEN_FAILED;
  }
  opened->fd = fd;
  *folder = opened;
  return PLAT_OPEN_DONE;
}

// O_NOFOLLOW refuses a link at the folder itself; links above it are
// followed, so a root or /var/lib moved elsewhere keeps working.
int plat_folder_open(const zchar* path, PlatFolder** folder) {
  if (folder == nullptr) return PLAT_OPEN_FAILED;
  char native[NATIVE_PATH_CAPACITY];
  if (!path_to_native(path, native, sizeof native)) return PLAT_OPEN_FAILED;
  int fd = open(native, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return open_result(fd, folder);
}

int plat_folder_open_child(PlatFolder* parent, const zchar* name,
                           PlatFolder** child) {
  if (parent == nullptr || child == nullptr) return PLAT_OPEN_FAILED;
  char native[NATIVE_PATH_CAPACITY];
  if (!path_to_native(name, native, sizeof native) || native[0] == '\0' ||
      strchr(native, '/') != nullptr)
    return PLAT_OPEN_FAILED;
  int fd = openat(parent->fd, native, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return open_result(fd, child);
}

void plat_folder_close(PlatFolder* folder) {
  if (folder == nullptr) return;
  close(folder->fd);
  free(folder);
}
