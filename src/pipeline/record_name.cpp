#include "pipeline/record_name.h"

#include "record/bounded_text.h"

static const char16_t kDataFolderName[] = u"KestrinZentor";
static const char16_t kRecordExtension[] = u".KTQ";

static bool is_slash(zchar c) { return c == u'/' || c == u'\\'; }

static zchar upper_ascii(zchar c) {
  return c >= u'a' && c <= u'z' ? static_cast<zchar>(c - u'a' + u'A') : c;
}

// Windows opens these names as devices in any folder and with any
// extension ("nul.txt"), and ignores spaces before the extension.
static bool is_device_name(const zchar* component, size_t length) {
  static const char16_t* const kDevices[] = {u"CON",    u"PRN",     u"AUX",   u"NUL",
                                             u"CONIN$", u"CONOUT$", u"CLOCK$"};
  size_t base = 0;
  while (base < length && component[base] != u'.') ++base;
  while (base > 0 && component[base - 1] == u' ') --base;
  for (const char16_t* device : kDevices) {
    size_t i = 0;
    while (i < base && device[i] != 0 && upper_ascii(component[i]) == device[i]) ++i;
    if (i == base && device[i] == 0) return true;
  }
  // COM0..COM9 and LPT0..LPT9, also with the superscript digits 1, 2, 3:
  // the names Windows reserves for ports.
  if (base != 4) return false;
  zchar a = upper_ascii(component[0]), b = upper_ascii(component[1]), c = upper_ascii(component[2]),
        digit = component[3];
  bool port = (a == u'C' && b == u'O' && c == u'M') || (a == u'L' && b == u'P' && c == u'T');
  bool numbered =
      (digit >= u'0' && digit <= u'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
  return port && numbered;
}

// The rule that refuses one component of length > 0, or NAME_OK.
static int check_component(const zchar* component, size_t length, bool final) {
  bool only_dots_and_spaces = true;
  for (size_t i = 0; i < length; ++i)
    if (component[i] != u'.' && component[i] != u' ') only_dots_and_spaces = false;
  if (only_dots_and_spaces) return NAME_DOT_COMPONENT;
  if (length >= 2 && component[0] == u'.' && component[1] == u'.') return NAME_DOT_COMPONENT;
  if (is_device_name(component, length)) return NAME_DEVICE;
  // The final component ends in ".KTQ" once its extension is replaced.
  zchar last = component[length - 1];
  if (!final && (last == u'.' || last == u' ')) return NAME_TRAILING_DOT_OR_SPACE;
  return NAME_OK;
}

// Where the components of name begin: past one leading separator, which
// the system's join takes as relative to the folder. Two leading separators
// start a UNC or device path, which is refused.
static size_t first_component(const zchar* name) { return is_slash(name[0]) ? 1 : 0; }

// A component the system's join drops: "." or an empty one between two
// separators. The final component is never dropped.
static bool is_dropped_component(const zchar* component, size_t length, bool final) {
  if (final) return false;
  return length == 0 || (length == 1 && component[0] == u'.');
}

int CheckRecordName(const char16_t* name) {
  if (name == nullptr || name[0] == 0) return NAME_EMPTY;
  if (is_slash(name[0]) && is_slash(name[1])) return NAME_ROOTED;
  size_t start = first_component(name);
  for (size_t i = start;; ++i) {
    if (i >= PLAT_PATH_CAPACITY) return NAME_TOO_LONG;
    if (name[i] == u':') return NAME_DRIVE_OR_COLON;
    if (name[i] != 0 && !is_slash(name[i])) continue;
    bool final = name[i] == 0;
    if (!is_dropped_component(name + start, i - start, final)) {
      if (i == start) return NAME_EMPTY_COMPONENT;
      int rule = check_component(name + start, i - start, final);
      if (rule != NAME_OK) return rule;
    }
    if (final) return NAME_OK;
    start = i + 1;
  }
}

int BuildDataFolderPath(zchar* path) {
  if (!plat_common_app_data(path)) return 0;
  return plat_path_append(path, kDataFolderName);
}

// Appends one component and checks that the join only added a separator
// and the component: nothing before it changed and nothing was dropped.
static int append_component(zchar* path, const zchar* component, size_t length) {
  zchar before[PLAT_PATH_CAPACITY];
  zchar piece[PLAT_PATH_CAPACITY];
  if (length + 1 > PLAT_PATH_CAPACITY) return 0;
  if (wide_copy(before, PLAT_PATH_CAPACITY, path) != TEXT_OK) return 0;
  for (size_t i = 0; i < length; ++i) piece[i] = component[i];
  piece[length] = 0;
  size_t used = wide_length(before);
  if (!plat_path_append(path, piece)) return 0;
  if (wide_length(path) != used + 1 + length || !is_slash(path[used])) return 0;
  for (size_t i = 0; i < used; ++i)
    if (path[i] != before[i]) return 0;
  for (size_t i = 0; i < length; ++i)
    if (path[used + 1 + i] != piece[i]) return 0;
  return 1;
}

int AppendRecordName(zchar* path, const zchar* name, size_t* finalComponent) {
  if (CheckRecordName(name) != NAME_OK) return 0;
  size_t start = first_component(name);
  for (size_t i = start;; ++i) {
    if (name[i] != 0 && !is_slash(name[i])) continue;
    bool final = name[i] == 0;
    if (!is_dropped_component(name + start, i - start, final)) {
      *finalComponent = wide_length(path) + 1;
      if (!append_component(path, name + start, i - start)) return 0;
    }
    if (final) break;
    start = i + 1;
  }
  zchar* extension = plat_path_extension(path + *finalComponent);
  size_t room = PLAT_PATH_CAPACITY - static_cast<size_t>(extension - path);
  if (room < wide_length(kRecordExtension) + 1) return 0;
  return wide_copy(extension, room, kRecordExtension) == TEXT_OK;
}
