#ifndef ZENTOR_DATA_FOLDER_H
#define ZENTOR_DATA_FOLDER_H

#include "platform/platform.h"

// Users and authenticated users may read, write, delete and add files;
// administrators and the system account have full control; all inherited.
extern const char16_t kDataFolderSddl[];

// 1 when path is a directory already or this call created it, else 0. An
// existing folder keeps whatever security it has.
int EnsureDataFolder(const zchar* path);

#endif
