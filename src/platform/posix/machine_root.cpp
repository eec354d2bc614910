#include "platform/posix/machine_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ustring.h>

// Locale files are a few lines; anything past this is not looked at.
enum { LOCALE_FILE_LIMIT = 8 * 1024 };

const char* machine_root(void) {
  const char* root = getenv("ZENTOR_ROOT");
  return root != nullptr && root[0] != '\0' ? root : "/";
}

int machine_path(const char* relative, char* out, size_t capacity) {
  const char* root = machine_root();
  size_t root_length = strlen(root);
  size_t relative_length = strlen(relative);
  // One '/' between the two, none doubled when the root already ends in one.
  size_t separator = root[root_length - 1] == '/' ? 0 : 1;
  if (root_length + separator + relative_length + 1 > capacity) return 0;
  memcpy(out, root, root_length);
  if (separator) out[root_length] = '/';
  memcpy(out + root_length + separator, relative, relative_length + 1);
  return 1;
}

int path_to_native(const zchar* path, char* out, size_t capacity) {
  if (path == nullptr || capacity == 0 || capacity > INT32_MAX) return 0;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(out, static_cast<int32_t>(capacity), &length,
              reinterpret_cast<const UChar*>(path), -1, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return 0;
  return static_cast<size_t>(length) < capacity;
}

int path_from_native(const char* native, zchar* out, size_t capacity) {
  if (native == nullptr || capacity == 0 || capacity > INT32_MAX) return 0;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(reinterpret_cast<UChar*>(out), static_cast<int32_t>(capacity),
                &length, native, -1, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return 0;
  return static_cast<size_t>(length) < capacity;
}

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Copies the value of one "LANG=value" line (from after the '=' to end)
// without its quotes and trailing blanks.
static int copy_lang_value(const char* value, const char* end, char* out,
                           size_t capacity) {
  while (end > value && is_blank(end[-1])) --end;
  if (end - value >= 2 && (value[0] == '"' || value[0] == '\'') &&
      end[-1] == value[0]) {
    ++value;
    --end;
  }
  size_t length = static_cast<size_t>(end - value);
  if (length + 1 > capacity) return 0;
  memcpy(out, value, length);
  out[length] = '\0';
  return 1;
}

int lang_from_locale_file(const char* text, char* out, size_t capacity) {
  int found = 0;
  for (const char* line = text; *line != '\0';) {
    const char* end = strchr(line, '\n');
    if (end == nullptr) end = line + strlen(line);
    const char* p = line;
    while (p < end && is_blank(*p)) ++p;
    if (end - p > 5 && strncmp(p, "LANG=", 5) == 0 &&
        copy_lang_value(p + 5, end, out, capacity) && out[0] != '\0')
      found = 1;
    line = *end == '\n' ? end + 1 : end;
  }
  return found;
}

int split_lang(const char* lang, char* locale, size_t locale_capacity,
               char* codeset, size_t codeset_capacity) {
  size_t name_end = strcspn(lang, ".@");
  size_t codeset_length = 0;
  if (lang[name_end] == '.')
    codeset_length = strcspn(lang + name_end + 1, "@");
  if (name_end + 1 > locale_capacity || codeset_length + 1 > codeset_capacity)
    return 0;
  memcpy(locale, lang, name_end);
  locale[name_end] = '\0';
  if (codeset_length > 0) memcpy(codeset, lang + name_end + 1, codeset_length);
  codeset[codeset_length] = '\0';
  return 1;
}

// Reads the start of a machine file into text (LOCALE_FILE_LIMIT + 1 bytes)
// as a zero-terminated text. Only a regular file is read: it is opened
// without following a link and without blocking, so a FIFO or device in
// its place cannot hold the call.
static int read_machine_file(const char* relative, char* text) {
  char path[MACHINE_PATH_CAPACITY];
  if (!machine_path(relative, path, sizeof path)) return 0;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat status;
  size_t used = 0;
  int ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  while (ok && used < LOCALE_FILE_LIMIT) {
    ssize_t got = read(fd, text + used, LOCALE_FILE_LIMIT - used);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = 0;
    else used += static_cast<size_t>(got);
  }
  close(fd);
  // A NUL inside the file ends the text there; that is harmless here.
  text[used] = '\0';
  return ok;
}

int machine_lang(char* out, size_t capacity) {
  static const char* const files[] = {"etc/locale.conf", "etc/default/locale"};
  char text[LOCALE_FILE_LIMIT + 1];
  for (const char* file : files) {
    if (read_machine_file(file, text) && lang_from_locale_file(text, out, capacity))
      return 1;
  }
  return 0;
}
