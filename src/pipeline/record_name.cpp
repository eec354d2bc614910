#include "pipeline/record_name.h"

#include "record/bounded_text.h"

const char16_t kDataFolderName[] = u"KestrinZentor";
const char16_t kRecordExtension[] = u".KTQ";

static bool is_slash(zchar c) { return c == u'/' || c == u'\\'; }

int IsSafeRecordName(const zchar* name) {
  if (name == nullptr || name[0] == 0 || is_slash(name[0])) return 0;
  size_t start = 0;
  for (size_t i = 0;; ++i) {
    if (name[i] == u':') return 0;
    if (name[i] == 0 || is_slash(name[i])) {
      if (i - start == 2 && name[start] == u'.' && name[start + 1] == u'.')
        return 0;
      if (name[i] == 0) return 1;
      start = i + 1;
    }
  }
}

int BuildDataFolderPath(zchar* path) {
  if (!plat_common_app_data(path)) return 0;
  return plat_path_append(path, kDataFolderName);
}

int AppendRecordName(zchar* path, const zchar* name) {
  if (!plat_path_append(path, name)) return 0;
  zchar* extension = plat_path_extension(path);
  size_t room = PLAT_PATH_CAPACITY - static_cast<size_t>(extension - path);
  if (room < wide_length(kRecordExtension) + 1) return 0;
  return wide_copy(extension, room, kRecordExtension) == TEXT_OK;
}
