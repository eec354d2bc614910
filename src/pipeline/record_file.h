#ifndef ZENTOR_RECORD_FILE_H
#define ZENTOR_RECORD_FILE_H

#include "platform/platform.h"

// Writes header, body and footer to a new temporary file in folder and gives
// it the record name only when every write was whole. On any failure the
// temporary file is removed and an existing record stays as it was.
int WriteRecordFile(PlatFolder* folder, const zchar* name, const char* header,
                    const char* body, const char* footer);

#endif
