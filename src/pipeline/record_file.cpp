#include "pipeline/record_file.h"

#include "record/bounded_text.h"

int WriteRecordFile(PlatFolder* folder, const zchar* name, const char* record,
                    size_t length) {
  if (record == nullptr || length > 0xFFFFFFFFu) return 0;
  PlatFile* file = nullptr;
  if (!plat_file_create_temp(folder, &file)) return 0;
  // The whole record in one write; a short count is a failure.
  uint32_t written = 0;
  if (!plat_file_write(file, record, static_cast<uint32_t>(length), &written) ||
      written != length) {
    plat_file_discard(file);
    return 0;
  }
  return plat_file_commit(file, folder, name);
}
