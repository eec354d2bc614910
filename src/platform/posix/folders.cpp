#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/machine_root.h"

// The port cannot hold an access-control list; the token carries the mode
// bits that give everyone what the list grants users on Windows.
struct PlatSecurity {
  mode_t mode;
};

// The one descriptor the library asks for: users may read, write and
// delete in the data folder.
static const char16_t kDataFolderSddl[] =
    u"D:(A;OICI;GWGRSDDTDC;;;BU)(A;OICI;GWGRSDDTDC;;;AU)"
    u"(A;OICI;GA;;;BA)(A;OICI;GA;;;SY)";

static int same_text(const zchar* a, const zchar* b) {
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

int plat_security_from_sddl(const zchar* sddl, PlatSecurity** security) {
  if (sddl == nullptr || security == nullptr) return 0;
  if (!same_text(sddl, kDataFolderSddl)) return 0;
  PlatSecurity* token = static_cast<PlatSecurity*>(calloc(1, sizeof *token));
  if (token == nullptr) return 0;
  token->mode = 0777;
  *security = token;
  return 1;
}

void plat_security_free(PlatSecurity* security) { free(security); }

// Makes each missing parent of path with the default mode, as mkdir -p
// does. Failures are left for the final mkdir to report.
static void create_parents(char* path) {
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p != '/' || p[-1] == '/') continue;
    *p = '\0';
    mkdir(path, 0777);
    *p = '/';
  }
}

// Sets the token's mode on the new folder, whatever the umask took away;
// through a descriptor, so a name swapped for a link is not followed.
static int apply_security(const char* path, const PlatSecurity* security) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int done = fchmod(fd, security->mode) == 0;
  close(fd);
  return done;
}

int plat_directory_create(const zchar* path, const PlatSecurity* security) {
  char native[NATIVE_PATH_CAPACITY];
  if (!path_to_native(path, native, sizeof native) || native[0] == '\0')
    return PLAT_CREATE_FAILED;
  create_parents(native);
  if (mkdir(native, 0777) != 0)
    return errno == EEXIST ? PLAT_CREATE_EXISTS : PLAT_CREATE_FAILED;
  if (security != nullptr && !apply_security(native, security))
    return PLAT_CREATE_FAILED;
  return PLAT_CREATE_DONE;
}
