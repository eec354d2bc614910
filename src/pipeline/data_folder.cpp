#include "pipeline/data_folder.h"

const char16_t kDataFolderSddl[] =
    u"D:(A;OICI;GWGRSDDTDC;;;BU)(A;OICI;GWGRSDDTDC;;;AU)"
    u"(A;OICI;GA;;;BA)(A;OICI;GA;;;SY)";

int EnsureDataFolder(const zchar* path) {
  if (plat_path_kind(path) == PLAT_PATH_DIRECTORY) return 1;
  // Without a descriptor the folder gets the default security.
  PlatSecurity* security = nullptr;
  if (!plat_security_from_sddl(kDataFolderSddl, &security)) security = nullptr;
  int created = plat_directory_create(path, security);
  plat_security_free(security);
  if (created == PLAT_CREATE_DONE) return 1;
  // Someone else may have made the folder since the first look.
  return created == PLAT_CREATE_EXISTS &&
         plat_path_kind(path) == PLAT_PATH_DIRECTORY;
}
