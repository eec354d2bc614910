// The record's path: the data folder, the caller's name and ".KTQ".
#ifndef ZENTOR_RECORD_NAME_H
#define ZENTOR_RECORD_NAME_H

#include "platform/platform.h"

extern const char16_t kDataFolderName[];
extern const char16_t kRecordExtension[];

// 1 when name stays inside the data folder: not empty, not rooted, no drive
// or ':', no UNC prefix and no ".." component, with either slash.
int IsSafeRecordName(const zchar* name);

// The data folder's path into a PLAT_PATH_CAPACITY buffer.
int BuildDataFolderPath(zchar* path);

// Appends name to the data folder path and replaces its extension with
// ".KTQ"; 0 when the result does not fit.
int AppendRecordName(zchar* path, const zchar* name);

#endif
