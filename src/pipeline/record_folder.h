// The folder that holds a record: the data folder, then each subfolder that
// the caller's name holds, opened one by one so that no link is followed.
#ifndef ZENTOR_RECORD_FOLDER_H
#define ZENTOR_RECORD_FOLDER_H

#include <stddef.h>

#include "platform/platform.h"

// Opens the record's folder for recordPath, whose first dataFolderLength
// units are the data folder and whose final component starts at
// finalComponent. The data folder is created when it is missing; a missing
// subfolder gives 0. The caller closes *folder.
int OpenRecordFolder(const zchar* recordPath, size_t dataFolderLength,
                     size_t finalComponent, PlatFolder** folder);

#endif
