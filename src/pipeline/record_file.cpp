#include "pipeline/record_file.h"

#include "record/bounded_text.h"

enum { TEMP_NAME_ATTEMPTS = 16 };

// "~ktq" + 16 hex digits + ".tmp": never ends in ".KTQ", so a collector
// never takes a temporary file for a record.
static int build_temp_path(const zchar* path, uint64_t token, zchar* temp) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  zchar name[4 + 16 + 4 + 1] = {u'~', u'k', u't', u'q'};
  for (int i = 0; i < 16; ++i)
    name[4 + i] = digits[(token >> (60 - 4 * i)) & 0xF];
  wide_copy(name + 20, 5, u".tmp");
  if (wide_copy(temp, PLAT_PATH_CAPACITY, path) != TEXT_OK) return 0;
  zchar* file_name = plat_path_file_name(temp);
  size_t room = PLAT_PATH_CAPACITY - static_cast<size_t>(file_name - temp);
  return wide_copy(file_name, room, name) == TEXT_OK;
}

static int create_temp_file(const zchar* path, zchar* temp, PlatFile** file) {
  uint64_t token = plat_unique_token();
  for (uint64_t attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    if (!build_temp_path(path, token + (attempt << 56), temp)) return 0;
    int created = plat_file_create_new(temp, file);
    if (created == PLAT_CREATE_DONE) return 1;
    if (created != PLAT_CREATE_EXISTS) return 0;
  }
  return 0;
}

int WriteRecordFile(const zchar* path, const char* record, size_t length) {
  if (record == nullptr || length > 0xFFFFFFFFu) return 0;
  zchar temp[PLAT_PATH_CAPACITY] = {0};
  PlatFile* file = nullptr;
  if (!create_temp_file(path, temp, &file)) return 0;
  // The whole record in one write; a short count is a failure.
  uint32_t written = 0;
  int whole = plat_file_write(file, record, static_cast<uint32_t>(length), &written) &&
              written == length;
  int closed = plat_file_close(file);
  if (whole && closed && plat_file_replace(temp, path)) return 1;
  plat_file_delete(temp);
  return 0;
}
