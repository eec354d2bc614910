// The record's path: the data folder, the caller's name and ".KTQ".
#ifndef ZENTOR_RECORD_NAME_H
#define ZENTOR_RECORD_NAME_H

#include <stddef.h>

#include "pipeline/record_name_rules.h"
#include "platform/platform.h"

// The data folder's path into a PLAT_PATH_CAPACITY buffer.
int BuildDataFolderPath(zchar* path);

// Appends name to the data folder path one component at a time and replaces
// the final component's extension with ".KTQ". 0 when the result does not
// fit or when the system's join changed anything, so the record's path is
// always the data folder, the name's components and ".KTQ". *finalComponent
// gets the offset of the record's own file name in path.
int AppendRecordName(zchar* path, const zchar* name, size_t* finalComponent);

#endif
