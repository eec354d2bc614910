/*
 * Thin forwarding functions that give a tool the library's own path building and text conversion,
 * so that both follow one set of rules.
 */
#include "zentor_rules.h"

#include "pipeline/record_name.h"
#include "platform/platform.h"

static_assert(static_cast<int>(ZENTOR_PATH_UNITS) == static_cast<int>(PLAT_PATH_CAPACITY),
              "one path capacity");

int ZentorDataFolderPath(char16_t path[ZENTOR_PATH_UNITS]) { return BuildDataFolderPath(path); }

int ZentorRecordPath(const char16_t* name, char16_t path[ZENTOR_PATH_UNITS]) {
  size_t final_component = 0;
  // The folder comes first, because the name is appended to the path already there.
  return BuildDataFolderPath(path) && AppendRecordName(path, name, &final_component);
}

int ZentorAnsiToUtf16(const char* text, char16_t* out, int capacity) {
  return plat_ansi_to_utf16(text, out, capacity);
}
