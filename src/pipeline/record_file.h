#ifndef ZENTOR_RECORD_FILE_H
#define ZENTOR_RECORD_FILE_H

#include "platform/platform.h"

// Writes the whole record (header, body and footer, length bytes) to a new
// temporary file in folder in one write and gives it the record name only
// when the write was whole. On any failure the temporary file is removed and
// an existing record stays as it was.
int WriteRecordFile(PlatFolder* folder, const zchar* name, const char* record,
                    size_t length);

#endif
