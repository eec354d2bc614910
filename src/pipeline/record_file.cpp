#include "pipeline/record_file.h"

#include "record/bounded_text.h"

static int write_whole(PlatFile* file, const char* text) {
  size_t length = text_length(text);
  if (length > 0xFFFFFFFFu) return 0;
  uint32_t written = 0;
  int ok = plat_file_write(file, text, static_cast<uint32_t>(length), &written);
  return ok && written == length;
}

int WriteRecordFile(PlatFolder* folder, const zchar* name, const char* header,
                    const char* body, const char* footer) {
  PlatFile* file = nullptr;
  if (!plat_file_create_temp(folder, &file)) return 0;
  // All three writes are attempted so that each failure is seen alike.
  int written = write_whole(file, header);
  written &= write_whole(file, body);
  written &= write_whole(file, footer);
  if (!written) {
    plat_file_discard(file);
    return 0;
  }
  return plat_file_commit(file, folder, name);
}
