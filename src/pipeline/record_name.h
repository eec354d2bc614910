// The record's path: the data folder, the caller's name and ".KTQ".
#ifndef ZENTOR_RECORD_NAME_H
#define ZENTOR_RECORD_NAME_H

#include <stddef.h>

#include "platform/platform.h"

// Why a caller's name is refused; NAME_OK when it may name a record. Both
// '/' and '\' separate components, on every platform. As in the system's
// own join, one leading separator, "." components and doubled separators
// are dropped, so ".\a.xml", "\a.xml" and "sub\\a.xml" name records inside.
enum RecordNameRule {
  NAME_OK = 0,
  NAME_EMPTY = 1,                  // missing or empty
  NAME_ROOTED = 2,                 // starts with two separators (UNC or device)
  NAME_DRIVE_OR_COLON = 3,         // a drive, a stream or any ':'
  NAME_DOT_COMPONENT = 4,          // a component that starts with "..", is
                                   // only dots and spaces, or a final "."
  NAME_DEVICE = 5,                 // CON, NUL, COM1, CONIN$, ... as a component
  NAME_TRAILING_DOT_OR_SPACE = 6,  // a folder component Windows would strip
  NAME_EMPTY_COMPONENT = 7,        // a trailing separator: no file name
  NAME_TOO_LONG = 8,               // cannot fit a record path
};

// The rule that refuses name, or NAME_OK.
int CheckRecordName(const zchar* name);

// The data folder's path into a PLAT_PATH_CAPACITY buffer.
int BuildDataFolderPath(zchar* path);

// Appends name to the data folder path one component at a time and replaces
// the final component's extension with ".KTQ". 0 when the result does not
// fit or when the system's join changed anything, so the record's path is
// always the data folder, the name's components and ".KTQ". *finalComponent
// gets the offset of the record's own file name in path.
int AppendRecordName(zchar* path, const zchar* name, size_t* finalComponent);

#endif
