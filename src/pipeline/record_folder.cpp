/*
 * Walks from the data folder down to the folder that holds the record, opening each level through
 * its parent's handle. The path is cut up by the two offsets the caller supplies, and only the
 * data folder is ever created.
 */
#include "pipeline/record_folder.h"

#include "pipeline/data_folder.h"

static bool is_slash(zchar c) { return c == u'/' || c == u'\\'; }

// The data folder is only looked at again, and made, when opening it finds
// nothing there.
static int open_data_folder(const zchar* recordPath, size_t length,
                            PlatFolder** folder) {
  zchar path[PLAT_PATH_CAPACITY];
  if (length + 1 > PLAT_PATH_CAPACITY) return 0;
  for (size_t i = 0; i < length; ++i) path[i] = recordPath[i];
  path[length] = 0;
  int opened = plat_folder_open(path, folder);
  if (opened == PLAT_OPEN_MISSING && EnsureDataFolder(path))
    opened = plat_folder_open(path, folder);
  return opened == PLAT_OPEN_DONE;
}

int OpenRecordFolder(const zchar* recordPath, size_t dataFolderLength,
                     size_t finalComponent, PlatFolder** folder) {
  PlatFolder* current = nullptr;
  if (!open_data_folder(recordPath, dataFolderLength, &current)) return 0;
  size_t start = dataFolderLength + 1;
  // With "C:\D\sub\a.KTQ", length 4 and finalComponent 9, start is 5; after "sub" it becomes 5 + 3
  // + 1 = 9 and the loop ends.
  while (start < finalComponent) {
    zchar name[PLAT_PATH_CAPACITY];
    size_t length = 0;
    while (!is_slash(recordPath[start + length])) {
      name[length] = recordPath[start + length];
      ++length;
    }
    name[length] = 0;
    PlatFolder* child = nullptr;
    int opened = plat_folder_open_child(current, name, &child);
    // Closed before the result is checked, so a failed open leaves no parent handle behind.
    plat_folder_close(current);
    if (opened != PLAT_OPEN_DONE) return 0;
    current = child;
    start += length + 1;
  }
  *folder = current;
  return 1;
}
