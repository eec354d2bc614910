// libFuzzer target for what the settings and the locale file can hold on
// the port: every value of the settings key is absent, a regular file of
// any bytes and size, a folder, a link or a FIFO, and the locale file holds
// any bytes. The gate's verdict must match a reference of its rules, and
// nothing may crash or hang (a FIFO must not block a read).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gate/collection_gate.h"
#include "gate/gate_verdict.h"
#include "platform/platform.h"
#include "record/id_element.h"

namespace fs = std::filesystem;

namespace {

enum Kind { kAbsent, kFile, kFolder, kLink, kFifo, kKinds };

struct Value {
  Kind kind = kAbsent;
  std::string bytes;
};

const char* const kNames[] = {"InstallDate", "UnsupportMajor", "UnsupportMinor", "guid"};
const uint64_t kDay = 864000000000ull;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A scratch machine of the process's own, made once.
const fs::path& Root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "zentor-settings-fuzz-XXXXXX").string();
    Check(mkdtemp(pattern.data()) != nullptr);
    setenv("ZENTOR_ROOT", pattern.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Root(), ignored);
    });
    return fs::path(pattern);
  }();
  return root;
}

Value TakeValue(const uint8_t*& data, size_t& size) {
  Value value;
  if (size == 0) return value;
  value.kind = static_cast<Kind>(data[0] % kKinds);
  size_t length = data[0] / kKinds;  // 0..51 bytes: around every width
  ++data, --size;
  if (value.kind != kFile) return value;
  length = length < size ? length : size;
  value.bytes.assign(reinterpret_cast<const char*>(data), length);
  data += length, size -= length;
  return value;
}

void Place(const fs::path& path, const Value& value) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
  switch (value.kind) {
    case kAbsent:
      break;
    case kFile: {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      Check(fd >= 0);
      Check(write(fd, value.bytes.data(), value.bytes.size()) ==
            static_cast<ssize_t>(value.bytes.size()));
      close(fd);
      break;
    }
    case kFolder:
      fs::create_directory(path);
      break;
    case kLink:
      fs::create_symlink(Root() / "etc", path);
      break;
    case kFifo:
      Check(mkfifo(path.c_str(), 0644) == 0);
      break;
    default:
      break;
  }
}

bool Unreadable(const Value& value) {
  return value.kind == kFolder || value.kind == kLink || value.kind == kFifo;
}

// Up to width bytes of the value on the low end of fallback; a value that
// is missing or wider than width leaves fallback as it is.
uint64_t LowBytes(const Value& value, unsigned width, uint64_t fallback) {
  if (value.kind != kFile || value.bytes.size() > width) return fallback;
  uint64_t merged = fallback;
  for (size_t i = 0; i < value.bytes.size(); ++i) {
    merged &= ~(uint64_t{0xFF} << (8 * i));
    merged |= uint64_t{static_cast<uint8_t>(value.bytes[i])} << (8 * i);
  }
  return merged;
}

// The gate's rules, written out once more; -1 when the clock's reading
// decides (the install date lies right at the window's edge).
int ReferenceOpen(const Value* values, uint64_t before, uint64_t after) {
  const Value& install = values[0];
  if (Unreadable(install)) return 0;
  uint64_t date = LowBytes(install, 8, 0);
  if (date != 0) {
    auto closed_at = [date](uint64_t now) { return now < date || (now - date) / kDay >= 1440; };
    if (closed_at(before) != closed_at(after)) return -1;
    if (closed_at(before)) return 0;
  }
  if (Unreadable(values[1]) || Unreadable(values[2])) return 0;
  uint64_t major = LowBytes(values[1], 4, 9999);
  uint64_t minor = LowBytes(values[2], 4, 0);
  PlatOsVersion version = {};
  if (!plat_os_version(&version) || version.platform_id != PLAT_FAMILY_NT) return 0;
  if (version.major > major || (version.major == major && version.minor >= minor)) return 0;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path key = Root() / "etc/Kestrin/Zentor";
  fs::create_directories(key);
  Value values[4];
  for (int i = 0; i < 4; ++i) {
    values[i] = TakeValue(data, size);
    Place(key / kNames[i], values[i]);
  }
  Place(Root() / "etc/locale.conf",
        Value{kFile, std::string(reinterpret_cast<const char*>(data), size)});

  uint64_t before = plat_utc_file_time();
  GateVerdict verdict;
  int open = EvaluateCollectionGate(&verdict);
  uint64_t after = plat_utc_file_time();
  int expected = ReferenceOpen(values, before, after);
  Check(expected == -1 || open == expected);

  SettingsKey settings;
  OpenSettingsKey(&settings);
  char id[ID_ELEMENT_CAPACITY];
  BuildIdElement(&settings, id);
  CloseSettingsKey(&settings);
  Check(id[ID_ELEMENT_CAPACITY - 1] == '\0');
  std::string piece(id);
  Check((piece.empty() || piece.rfind("<ID>", 0) == 0) && piece.size() <= 127);
  plat_default_lcid();
  return 0;
}
