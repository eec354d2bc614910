#include "fake_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gate/settings_key.h"
#include "crypto_primitives.h"
#include "test_utf8.h"

// Carries no data: reads go straight to machine.settings, and the object exists so that open has a
// handle to count and close has one to delete.
struct PlatSettings {
  int unused;
};
struct PlatSecurity {
  std::u16string sddl;
};
// Holds only a path; the content lives in machine.files under that path, so each write looks the
// entry up again.
struct PlatFile {
  std::u16string path;
};
struct PlatFolder {
  std::u16string path;
};
struct PlatCrypto {
  // Kept because plat_rc4_key_from_md5 accepts only the enhanced provider.
  int provider;
};
struct PlatHash {
  // Input is gathered here unhashed; the MD5 is computed over the whole of it when the digest or a
  // key is asked for.
  std::string bytes;
  bool finished;  // its digest was read or a key made from it
};
struct PlatAnsiText {
  const char* next;  // the first byte not yet converted
  const char* end;
};
struct PlatKey {
  Rc4State state;
  uint8_t digest[16];  // the key itself, for the stream to start again
};

namespace {

FakeMachine machine;

// In the order of platform.h.
const std::vector<std::string> kFailableOperations = {
    "heap_alloc",       "settings_open",       "settings_read",
    "os_version",       "native_architecture", "local_time",
    "zone_bias",        "default_lcid",        "utc_file_time",
    "utf16_to_utf8",    "utf16_to_utf8_part",  "ansi_to_utf16",
    "ansi_text_open",   "ansi_text_read",      "common_app_data",
    "path_append",      "path_kind",           "security_from_sddl",
    "directory_create", "folder_open",         "folder_open_child",
    "file_create_temp", "file_write",          "file_write_at",
    "file_commit",      "crypto_open",         "crypto_open_enhanced",
    "md5_create",       "md5_update",          "md5_value",
    "rc4_key",          "rc4_encrypt",         "rc4_encrypt_part"};

enum class Fault { kNone, kFail, kShortWrite };

// Counts one call of a failable operation and says which fault it meets.
Fault fault_for(const char* name) {
  bool listed = false;
  for (const std::string& operation : kFailableOperations) listed = listed || operation == name;
  if (!listed) {
    std::fprintf(stderr, "fake platform: %s is not in the list of failable operations\n", name);
    std::abort();
  }
  machine.trace.push_back(name);
  long call = ++machine.calls[name];
  for (const FaultRule& rule : machine.faults) {
    if (rule.operation != name) continue;
    bool hit = rule.kind == FaultKind::kPersistent ? call >= rule.nth : call == rule.nth;
    if (!hit) continue;
    machine.failed.push_back(name);
    return rule.kind == FaultKind::kShortWrite ? Fault::kShortWrite : Fault::kFail;
  }
  return Fault::kNone;
}

// True when this call is to fail; a short write counts as a failure for
// every operation but a write.
bool fails(const char* name) { return fault_for(name) != Fault::kNone; }

// Called only once the resource really exists, so a failed open leaves both counts as they were.
// The kind must be the same string that the closing function passes to release.
void acquire(const char* kind) {
  ++machine.live[kind];
  ++machine.acquisitions;
}

void release(const char* kind) { --machine.live[kind]; }

// Gives "C:\a" for "C:\a\b", and an empty string for a path with no separator, such as "C:".
std::u16string parent_of(const std::u16string& path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// Files, folders and links share one namespace, so a new name must be absent from all three. The
// comparison is exact, letter case included.
bool name_taken(const std::u16string& path) {
  return machine.files.count(path) != 0 || machine.directories.count(path) != 0 ||
         machine.links.count(path) != 0;
}

}  // namespace

FakeMachine& fake_machine() { return machine; }

// Puts back the default facts and drops files, rules, counts and trace together. A handle still
// open across this call would take its live count to -1 when closed, and fake_all_released would
// then return false.
void fake_reset() { machine = FakeMachine(); }

// A transient rule whose nth call has already gone by does not fire, whereas a persistent one
// fires on the next call.
void fake_fail(const std::string& operation, long nth, FaultKind kind) {
  machine.faults.push_back(FaultRule{operation, nth, kind});
}

// The trace, files and live counts stay, so a test can lift a fault and retry against the state
// that the failure left.
void fake_clear_faults() {
  machine.faults.clear();
  machine.calls.clear();
  machine.failed.clear();
}

const std::vector<std::string>& fake_failable_operations() { return kFailableOperations; }

bool fake_all_released() {
  for (const auto& entry : machine.live)
    if (entry.second != 0) return false;
  // Also reached when nothing was ever acquired. A negative count, from more releases than
  // acquisitions, fails the loop above just as a leak does.
  return true;
}

void fake_set_setting(const std::u16string& name, const std::vector<uint8_t>& bytes) {
  machine.settings[name] = bytes;
}

// Stores the text as UTF-16 little-endian bytes with a two-byte terminator: u"A" becomes 41 00 00
// 00, and U+20AC contributes AC 20.
void fake_set_string_setting(const std::u16string& name, const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  machine.settings[name] = bytes;
}

std::string fake_record(const std::u16string& name) {
  auto found = machine.files.find(std::u16string(kFakeDataFolder) + u"\\" + name);
  return found == machine.files.end() ? "(missing)" : found->second;
}

// Lists direct children only, in the map's sorted order. The folder must be given without a
// trailing separator, because parent_of yields none and the substr skips exactly one unit for it.
std::vector<std::u16string> fake_files_in(const std::u16string& folder) {
  std::vector<std::u16string> names;
  for (const auto& entry : machine.files)
    if (parent_of(entry.first) == folder) names.push_back(entry.first.substr(folder.size() + 1));
  return names;
}

// ---- Memory ---------------------------------------------------------------

namespace {

// A zero-filled block counted under kind, and its bytes in the heap's
// accounting; size 0 still gives a pointer.
void* allocate(const char* operation, const char* kind, size_t size) {
  if (fails(operation)) return nullptr;
  // One byte is requested for size 0 because calloc(1, 0) may return null, which callers would
  // take for a failure.
  void* block = std::calloc(1, size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  acquire(kind);
  // The size asked for is recorded, not the one byte substituted for 0, so an empty block adds
  // nothing to heap_bytes.
  machine.heap_blocks[block] = size;
  machine.heap_bytes += size;
  if (machine.heap_bytes > machine.heap_peak_bytes) machine.heap_peak_bytes = machine.heap_bytes;
  return block;
}

// The kind must match the one given to allocate, or one count stays high and the other goes below
// zero.
void deallocate(const char* kind, void* block) {
  if (block == nullptr) return;
  release(kind);
  auto found = machine.heap_blocks.find(block);
  // A block missing from the table, for instance one allocated before fake_reset, is still freed
  // but leaves the byte total alone.
  if (found != machine.heap_blocks.end()) {
    machine.heap_bytes -= found->second;
    machine.heap_blocks.erase(found);
  }
  std::free(block);
}

}  // namespace

void* plat_heap_alloc(size_t size) { return allocate("heap_alloc", "heap", size); }
void plat_heap_free(void* block) { deallocate("heap", block); }

// ---- Settings key ---------------------------------------------------------

int plat_settings_open(const zchar* key_path, PlatSettings** key) {
  if (key_path == nullptr || key == nullptr) return PLAT_SETTING_UNREADABLE;
  // The fault check comes first, so the call is counted and traced even when the key is set as
  // unreadable.
  if (fails("settings_open") || machine.settings_key_unreadable) return PLAT_SETTING_UNREADABLE;
  if (!machine.settings_key_exists || std::u16string(key_path) != kSettingsKeyPath)
    return PLAT_SETTING_ABSENT;
  *key = new PlatSettings{0};
  acquire("settings");
  return PLAT_SETTING_OK;
}

int plat_settings_read(PlatSettings* key, const zchar* name, void* data, uint32_t capacity,
                       uint32_t* size) {
  if (key == nullptr || name == nullptr || size == nullptr || (data == nullptr && capacity > 0) ||
      fails("settings_read"))
    return PLAT_SETTING_UNREADABLE;
  if (machine.unreadable_settings.count(name) != 0) return PLAT_SETTING_UNREADABLE;
  auto found = machine.settings.find(name);
  if (found == machine.settings.end()) return PLAT_SETTING_ABSENT;
  // A value larger than the buffer is reported as absent, not cut short, and *size is left
  // untouched. A 10-byte value read with capacity 8 takes this path.
  if (found->second.size() > capacity) return PLAT_SETTING_ABSENT;
  if (!found->second.empty()) std::memcpy(data, found->second.data(), found->second.size());
  *size = static_cast<uint32_t>(found->second.size());
  return PLAT_SETTING_OK;
}

void plat_settings_close(PlatSettings* key) {
  if (key == nullptr) return;
  release("settings");
  delete key;
}

// ---- Version and system ---------------------------------------------------

int plat_os_version(PlatOsVersion* version) {
  // Failure leaves *version as the caller had it. The injected fault and the version_fails fact
  // give the same result, but only the fault shows in machine.failed.
  if (version == nullptr || fails("os_version") || machine.version_fails) return 0;
  *version = machine.version;
  return 1;
}

uint16_t plat_native_architecture(void) {
  // 0 is the failure result, so a test that sets architecture to 0 looks the same to the caller as
  // a failed call.
  if (fails("native_architecture")) return 0;
  return machine.architecture;
}

// ---- Time and locale ------------------------------------------------------

// A clock that cannot be read gives all zeros, as the port's does.
void plat_local_time(PlatLocalTime* now) {
  if (now == nullptr) return;
  *now = fails("local_time") ? PlatLocalTime{} : machine.local_time;
}

int plat_zone_bias(int32_t* bias_minutes) {
  if (bias_minutes == nullptr || fails("zone_bias") || machine.zone_fails) return 0;
  *bias_minutes = machine.zone_bias;
  return 1;
}

uint32_t plat_default_lcid(void) { return fails("default_lcid") ? 0x0409 : machine.lcid; }

uint64_t plat_utc_file_time(void) { return fails("utc_file_time") ? 0 : machine.utc_now; }

// ---- Text conversion ------------------------------------------------------

int plat_utf16_to_utf8(const zchar* text, char* out, int capacity) {
  if (text == nullptr || fails("utf16_to_utf8")) return 0;
  size_t units = 0;
  while (text[units] != 0) ++units;
  std::string utf8 = Utf8OfUnits(text, units + 1);  // the terminator too
  if (utf8.size() > 0x7FFFFFFF) return 0;
  int needed = static_cast<int>(utf8.size());
  if (capacity == 0) return needed;
  if (capacity < needed || out == nullptr) return 0;
  std::memcpy(out, utf8.data(), utf8.size());
  return needed;
}

int plat_utf16_to_utf8_part(const zchar* text, int units, char* out, int capacity) {
  if (text == nullptr || out == nullptr || units < 1 || capacity < 1 || fails("utf16_to_utf8_part"))
    return 0;
  std::string utf8 = Utf8OfUnits(text, static_cast<size_t>(units));
  if (utf8.size() > static_cast<size_t>(capacity)) return 0;
  std::memcpy(out, utf8.data(), utf8.size());
  return static_cast<int>(utf8.size());
}

// The fake's ANSI code page is Latin-1: every byte is the code point itself.
int plat_ansi_to_utf16(const char* text, zchar* out, int capacity) {
  if (text == nullptr || fails("ansi_to_utf16")) return 0;
  size_t length = std::strlen(text) + 1;
  if (length > 0x7FFFFFFF) return 0;
  int needed = static_cast<int>(length);
  if (capacity == 0) return needed;
  if (capacity < needed || out == nullptr) return 0;
  // The cast to unsigned char prevents sign extension where char is signed: byte E9 must become
  // 00E9, not FFE9. The loop covers the terminator, since length includes it.
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(text[i]);
  return needed;
}

// Latin-1 too, piece by piece: the room alone decides where a piece ends.
int plat_ansi_text_open(const char* text, PlatAnsiText** ansi) {
  if (text == nullptr || ansi == nullptr || fails("ansi_text_open")) return 0;
  size_t length = std::strlen(text);
  if (length >= 0x7FFFFFFF) return 0;
  *ansi = new PlatAnsiText{text, text + length};
  acquire("ansi_text");
  return 1;
}

int plat_ansi_text_read(PlatAnsiText* ansi, zchar* out, int capacity, int* units) {
  if (ansi == nullptr || out == nullptr || units == nullptr || capacity < PLAT_ANSI_PIECE_MIN ||
      fails("ansi_text_read"))
    return 0;
  size_t left = static_cast<size_t>(ansi->end - ansi->next);
  // Takes the smaller of what is left and what fits. With 100 bytes left and an accepted capacity
  // of 64, successive reads give 64, 36 and then 0 units. That last call still returns 1, so zero
  // units marks the end, and no terminator is written.
  size_t take = left < static_cast<size_t>(capacity) ? left : static_cast<size_t>(capacity);
  for (size_t i = 0; i < take; ++i) out[i] = static_cast<unsigned char>(ansi->next[i]);
  ansi->next += take;
  *units = static_cast<int>(take);
  return 1;
}

void plat_ansi_text_close(PlatAnsiText* ansi) {
  if (ansi == nullptr) return;
  release("ansi_text");
  delete ansi;
}

// ---- Folders and paths ----------------------------------------------------

int plat_common_app_data(zchar* path) {
  if (path == nullptr || fails("common_app_data")) return 0;
  // A length equal to the capacity is refused as well, because the terminator needs one more unit.
  // The caller's buffer must hold PLAT_PATH_CAPACITY units.
  if (machine.app_data.size() >= PLAT_PATH_CAPACITY) return 0;
  std::memcpy(path, machine.app_data.c_str(), (machine.app_data.size() + 1) * sizeof(zchar));
  return 1;
}

namespace {

// Canonicalises as PathAppendW was measured to under Wine: "." components
// vanish, and every component that starts with ".." goes up one folder
// (never above the drive) with the rest of it joined to the parent.
std::u16string canonicalise(const std::u16string& path) {
  std::u16string out;
  size_t i = 0;
  // Running up to and including size() gives a trailing separator an empty last component, so
  // "C:\a\" keeps its final backslash.
  while (i <= path.size()) {
    size_t end = path.find(u'\\', i);
    if (end == std::u16string::npos) end = path.size();
    std::u16string component = path.substr(i, end - i);
    if (component == u".") {
      // dropped
    } else if (component.rfind(u"..", 0) == 0 && !out.empty()) {
      size_t slash = out.find_last_of(u'\\');
      // With no separator left, out is just the drive or first component and stays, which is why
      // "C:\.." gives "C:".
      if (slash != std::u16string::npos) out.erase(slash);
      size_t rest = component.find_first_not_of(u'.');
      // The remainder is added without a separator: "C:\a\b\..c" first drops to "C:\a" and then
      // becomes "C:\ac".
      if (rest != std::u16string::npos) out += component.substr(rest);
    } else {
      // Testing i > 0 as well as out keeps leading separators: in "\\server" the first two
      // components are empty, yet both backslashes survive.
      if (!out.empty() || i > 0) out += u'\\';
      out += component;
    }
    i = end + 1;
  }
  return out;
}

}  // namespace

// A rooted or drive name replaces the path, as PathAppendW does.
int plat_path_append(zchar* path, const zchar* more) {
  if (path == nullptr || more == nullptr || fails("path_append")) return 0;
  std::u16string next(more);
  std::u16string joined;
  if ((next.size() >= 2 && next[1] == u':') || next.rfind(u"\\\\", 0) == 0) {
    joined = next;
  } else {
    joined = path;
    // Leading backslashes of the added part are dropped so that the join has one separator: "C:\a"
    // with "\b" gives "C:\a\b". An empty addition leaves "C:\a\".
    size_t skip = next.find_first_not_of(u'\\');
    if (!joined.empty() && joined.back() != u'\\') joined += u'\\';
    if (skip != std::u16string::npos) joined += next.substr(skip);
  }
  joined = canonicalise(joined);
  // The override comes after the normal join but before the length check, so an overlong
  // join_result fails like any other path. It stays in force until a test clears it.
  if (!machine.join_result.empty()) joined = machine.join_result;
  if (joined.size() >= PLAT_PATH_CAPACITY) {
    // An overlong result empties the caller's path, whereas an injected fault or a null argument
    // leaves it as it was.
    path[0] = 0;
    return 0;
  }
  std::memcpy(path, joined.c_str(), (joined.size() + 1) * sizeof(zchar));
  return 1;
}

// As Windows finds it: the last dot of the final component, where a space or
// a separator ends any candidate.
zchar* plat_path_extension(zchar* path) {
  if (path == nullptr) return nullptr;
  zchar* dot = nullptr;
  zchar* p = path;
  for (; *p != 0; ++p) {
    if (*p == u'\\' || *p == u'/' || *p == u' ')
      dot = nullptr;
    else if (*p == u'.')
      dot = p;
  }
  return dot != nullptr ? dot : p;
}

// A link reads as the folder it points to, as GetFileAttributesW reports it.
int plat_path_kind(const zchar* path) {
  if (path == nullptr || fails("path_kind")) return PLAT_PATH_NONE;
  if (machine.directories.count(path) != 0 || machine.links.count(path) != 0)
    return PLAT_PATH_DIRECTORY;
  if (machine.files.count(path) != 0) return PLAT_PATH_FILE;
  return PLAT_PATH_NONE;
}

// ---- Security and folder creation -----------------------------------------

int plat_security_from_sddl(const zchar* sddl, PlatSecurity** security) {
  // The text is stored without being parsed, so that plat_directory_create can log it for the test
  // to compare.
  if (sddl == nullptr || security == nullptr || fails("security_from_sddl")) return 0;
  *security = new PlatSecurity{sddl};
  acquire("security");
  return 1;
}

void plat_security_free(PlatSecurity* security) {
  if (security == nullptr) return;
  release("security");
  delete security;
}

int plat_directory_create(const zchar* path, const PlatSecurity* security) {
  if (path == nullptr || fails("directory_create")) return PLAT_CREATE_FAILED;
  std::u16string target(path);
  // Logged before the existence check, so an attempt that ends in PLAT_CREATE_EXISTS is recorded
  // too; one stopped by an injected fault is not.
  machine.folder_security.push_back(security != nullptr ? security->sddl : u"");
  // Inserting the folder here, after the caller made up its mind to create it, plays out a lost
  // race: the next line then reports PLAT_CREATE_EXISTS.
  if (machine.folder_made_by_another_caller) machine.directories.insert(target);
  if (name_taken(target)) return PLAT_CREATE_EXISTS;
  // Creates missing parents on the way: "C:\ProgramData\X" visits "C:", "C:\ProgramData" and then
  // the whole path. The last pass has slash at npos, so substr takes everything, and the break
  // must come before slash + 1 wraps to 0.
  for (size_t slash = target.find(u'\\');; slash = target.find(u'\\', slash + 1)) {
    std::u16string prefix = target.substr(0, slash);
    // A file in the middle of the path stops the creation, but parents inserted by earlier passes
    // remain.
    if (machine.files.count(prefix) != 0) return PLAT_CREATE_FAILED;
    machine.directories.insert(prefix);
    if (slash == std::u16string::npos) break;
  }
  return PLAT_CREATE_DONE;
}

// ---- Record folders and files --------------------------------------------

namespace {

// What a folder open finds at path: a link refuses, a folder opens.
int open_folder(const std::u16string& path, PlatFolder** folder) {
  // Links are tested before directories, so a name present in both sets is refused. A link or a
  // file gives PLAT_OPEN_FAILED, not PLAT_OPEN_MISSING, which keeps "something else is there"
  // apart from "nothing is there".
  if (machine.links.count(path) != 0 || machine.files.count(path) != 0) return PLAT_OPEN_FAILED;
  if (machine.directories.count(path) == 0) return PLAT_OPEN_MISSING;
  *folder = new PlatFolder{path};
  acquire("folder");
  return PLAT_OPEN_DONE;
}

}  // namespace

int plat_folder_open(const zchar* path, PlatFolder** folder) {
  if (path == nullptr || folder == nullptr || fails("folder_open")) return PLAT_OPEN_FAILED;
  return open_folder(path, folder);
}

int plat_folder_open_child(PlatFolder* parent, const zchar* name, PlatFolder** child) {
  if (parent == nullptr || name == nullptr || child == nullptr || fails("folder_open_child"))
    return PLAT_OPEN_FAILED;
  std::u16string component(name);
  // Only a single component is accepted; a separator in the name would let one call reach past the
  // direct children of parent.
  if (component.empty() || component.find_first_of(u"\\/") != std::u16string::npos)
    return PLAT_OPEN_FAILED;
  return open_folder(parent->path + u"\\" + component, child);
}

void plat_folder_close(PlatFolder* folder) {
  if (folder == nullptr) return;
  release("folder");
  delete folder;
}

// Temporary files get visible names here, so that a test sees any that is
// left behind.
int plat_file_create_temp(PlatFolder* folder, PlatFile** file) {
  if (folder == nullptr || file == nullptr || fails("file_create_temp")) return 0;
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::u16string target;
  do {
    std::u16string name = u"~ktq";
    // Writes the token as 16 hex digits, highest first, with the shift going from 60 down to 0.
    // The default token gives "~ktq00000ABC00000DEF.tmp".
    for (int i = 0; i < 16; ++i) name += digits[(machine.unique_token >> (60 - 4 * i)) & 0xF];
    name += u".tmp";
    // Advances on a collision as well, so the next pass tries a different name and repeated calls
    // do not reuse one.
    ++machine.unique_token;
    target = folder->path + u"\\" + name;
  } while (name_taken(target));
  machine.files[target] = std::string();
  *file = new PlatFile{target};
  acquire("file");
  return 1;
}

int plat_file_write(PlatFile* file, const void* data, uint32_t size, uint32_t* written) {
  if (file == nullptr || written == nullptr || (data == nullptr && size > 0)) return 0;
  *written = 0;
  Fault fault = fault_for("file_write");
  // *written is already 0 here, so a caller that reads it after a failure sees no progress.
  if (fault == Fault::kFail) return 0;
  if (fault == Fault::kShortWrite) {
    // Half, rounded down, is stored and the call still returns 1: 5 bytes become 2, and 1 byte
    // becomes 0. Callers notice only by comparing *written with the size they asked for.
    size /= 2;
    machine.files[file->path].append(static_cast<const char*>(data), size);
    *written = size;
    return 1;
  }
  machine.files[file->path].append(static_cast<const char*>(data), size);
  *written = size;
  return 1;
}

int plat_file_write_at(PlatFile* file, uint64_t offset, const void* data, uint32_t size,
                       uint32_t* written) {
  if (file == nullptr || written == nullptr || (data == nullptr && size > 0)) return 0;
  std::string& content = machine.files[file->path];
  // Overwrites existing content and never extends it. Offset is checked first so that the
  // subtraction cannot wrap: with 10 bytes of content, offset 8 leaves room for 2, and size 3 is
  // refused. Such a refusal happens before fault_for, so it is not counted as a call.
  if (offset > content.size() || size > content.size() - offset) return 0;
  *written = 0;
  Fault fault = fault_for("file_write_at");
  if (fault == Fault::kFail) return 0;
  if (fault == Fault::kShortWrite) size /= 2;
  if (size > 0)
    content.replace(static_cast<size_t>(offset), size, static_cast<const char*>(data), size);
  *written = size;
  return 1;
}

// Consumes the handle whether or not the move works, so the caller must neither discard nor use it
// afterwards. An existing file of that name is replaced; a directory there makes the commit fail.
int plat_file_commit(PlatFile* file, PlatFolder* folder, const zchar* name) {
  if (file == nullptr) return 0;
  std::u16string target =
      folder != nullptr && name != nullptr ? folder->path + u"\\" + name : std::u16string();
  bool moved = !target.empty() && !fails("file_commit") && machine.directories.count(target) == 0;
  if (moved) {
    // Content is taken out before either entry is touched, so the old name can be erased first and
    // the data then stored under the new one.
    std::string content = std::move(machine.files[file->path]);
    machine.files.erase(file->path);
    // A link with the target name is itself replaced by the file, so nothing is written through
    // it.
    machine.links.erase(target);
    machine.files[target] = std::move(content);
  } else {
    // A failed commit removes the temporary file too, leaving any earlier record under the target
    // name unchanged.
    machine.files.erase(file->path);
  }
  release("file");
  delete file;
  return moved ? 1 : 0;
}

// The counterpart of plat_file_commit for abandoned writes: call one or the other for each file,
// since both delete the handle.
void plat_file_discard(PlatFile* file) {
  if (file == nullptr) return;
  machine.files.erase(file->path);
  release("file");
  delete file;
}

// ---- Cryptographic service ------------------------------------------------

int plat_crypto_open(int provider, PlatCrypto** crypto) {
  if (crypto == nullptr ||
      (provider != PLAT_PROVIDER_DEFAULT && provider != PLAT_PROVIDER_ENHANCED))
    return 0;
  // The two providers have separate operation names, so a test can fail the enhanced one and let a
  // fallback to the default succeed.
  if (fails(provider == PLAT_PROVIDER_ENHANCED ? "crypto_open_enhanced" : "crypto_open")) return 0;
  // Checked after the fault point, so the attempt appears in the trace, but a missing provider is
  // not listed in machine.failed.
  if (provider == PLAT_PROVIDER_ENHANCED && !machine.enhanced_provider) return 0;
  *crypto = new PlatCrypto{provider};
  acquire("crypto");
  return 1;
}

void plat_crypto_close(PlatCrypto* crypto) {
  if (crypto == nullptr) return;
  release("crypto");
  delete crypto;
}

int plat_md5_create(PlatCrypto* crypto, PlatHash** hash) {
  if (crypto == nullptr || hash == nullptr || fails("md5_create")) return 0;
  *hash = new PlatHash{std::string(), false};
  acquire("hash");
  return 1;
}

int plat_md5_update(PlatHash* hash, const void* data, uint32_t size) {
  // Once finished is set, further data is refused, since the digest or key already handed out
  // would no longer match the input.
  if (hash == nullptr || hash->finished || (data == nullptr && size > 0) || fails("md5_update"))
    return 0;
  if (size > 0) hash->bytes.append(static_cast<const char*>(data), size);
  return 1;
}

int plat_md5_value(PlatHash* hash, uint8_t digest[16]) {
  if (hash == nullptr || digest == nullptr || fails("md5_value")) return 0;
  // Set before hashing, so the hash is closed to updates even if md5_digest fails. Reading the
  // value again is allowed and hashes the same bytes.
  hash->finished = true;
  return md5_digest(hash->bytes.data(), hash->bytes.size(), digest);
}

void plat_md5_destroy(PlatHash* hash) {
  if (hash == nullptr) return;
  release("hash");
  delete hash;
}

// Needs a handle from the enhanced provider; the default one is turned away before the fault point
// and so is not counted. The digest is copied into the key, which therefore does not depend on the
// hash staying alive.
int plat_rc4_key_from_md5(PlatCrypto* crypto, PlatHash* hash, PlatKey** key) {
  if (crypto == nullptr || hash == nullptr || key == nullptr ||
      crypto->provider != PLAT_PROVIDER_ENHANCED)
    return 0;
  if (fails("rc4_key")) return 0;
  hash->finished = true;
  uint8_t digest[16];
  // Hashing comes before the allocation, so a failure here has no key to free and *key is not
  // written.
  if (!md5_digest(hash->bytes.data(), hash->bytes.size(), digest)) return 0;
  *key = new PlatKey{};
  std::memcpy((*key)->digest, digest, sizeof digest);
  rc4_init(&(*key)->state, digest, sizeof digest);
  acquire("key");
  return 1;
}

// The final block leaves the stream at its beginning, as CryptEncrypt does.
int plat_rc4_encrypt(PlatKey* key, uint8_t* data, uint32_t size, uint32_t* produced) {
  if (key == nullptr || produced == nullptr || (data == nullptr && size > 0) ||
      fails("rc4_encrypt"))
    return 0;
  // Works in place and carries on from any earlier plat_rc4_encrypt_part calls. After parts of 64
  // and 64 bytes, a final 10 bytes use stream positions 128 to 137, and the next call starts at 0
  // again.
  rc4_apply(&key->state, data, size);
  rc4_init(&key->state, key->digest, sizeof key->digest);
  *produced = size;
  return 1;
}

// Unlike plat_rc4_encrypt, leaves the stream where it stopped, so successive parts give the same
// bytes as one call over the joined data. An injected fault returns before the stream moves or the
// data changes.
int plat_rc4_encrypt_part(PlatKey* key, uint8_t* data, uint32_t size, uint32_t* produced) {
  if (key == nullptr || produced == nullptr || (data == nullptr && size > 0) ||
      fails("rc4_encrypt_part"))
    return 0;
  rc4_apply(&key->state, data, size);
  *produced = size;
  return 1;
}

void plat_rc4_destroy(PlatKey* key) {
  if (key == nullptr) return;
  release("key");
  delete key;
}
