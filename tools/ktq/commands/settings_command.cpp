#include "settings_command.h"
#include "command.h"
#include <iostream>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <vector>

#include "refusal_reasons.h"
#include "terminal_text.h"

namespace ktq {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

int settings_show(const fs::path& root, std::ostream& out, std::ostream& err) {
  fs::path folder = settings_folder(root);
  std::error_code failure;
  if (!fs::exists(folder, failure)) {
    out << terminal_name(folder.string()) << ": no settings stored\n";
    out << "collection allowed now: " << collection_allowed_now(root) << '\n';
    return 0;
  }
  std::vector<fs::path> values;
  for (fs::directory_iterator it(folder, failure), end; !failure && it != end;
       it.increment(failure)) {
    if (it->is_regular_file()) values.push_back(it->path());
  }
  if (failure) {
    err << "ktq: cannot list " << terminal_name(folder.string()) << ": " << failure.message()
        << '\n';
    return 1;
  }
  std::sort(values.begin(), values.end());
  out << terminal_name(folder.string()) << ":\n";
  size_t width = 0;
  for (const fs::path& path : values)
    width = std::max(width, terminal_name(path.filename().string()).size());
  int status = 0;
  for (const fs::path& path : values) {
    errno = 0;
    std::optional<std::string> bytes = read_file(path);
    if (!bytes) {
      err << "ktq: cannot read " << terminal_name(path.string()) << ": "
          << (errno != 0 ? std::strerror(errno) : "read error") << '\n';
      status = 1;
      continue;
    }
    std::string name = path.filename().string();
    std::string shown_name = terminal_name(name);
    out << "  " << shown_name << std::string(width - shown_name.size(), ' ') << "  "
        << bytes->size() << (bytes->size() == 1 ? " byte  " : " bytes  ")
        << describe_value(name, *bytes) << '\n';
    // The library reads the value in every caller's process: one that
    // others cannot read closes the gate for every caller but root.
    struct stat facts {};
    if (::stat(path.c_str(), &facts) == 0 && (facts.st_mode & S_IROTH) == 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(facts.st_mode & 07777));
      out << "    warning: mode " << mode
          << ": not readable by all, so callers other than its owner cannot read it "
          << "(ktq settings set gives 0644)\n";
    }
    if (std::optional<std::string> known = canonical_value_name(name); !known || *known != name) {
      out << "    warning: the library reads no value of this name"
          << (known ? " (it reads " + *known + "; the port matches names exactly)" : std::string())
          << '\n';
    }
  }
  out << "collection allowed now: " << collection_allowed_now(root) << '\n';
  return status;
}

namespace {

std::string known_names_text() {
  std::string text;
  for (const char* known : kKnownValueNames)
    text += (text.empty() ? "" : ", ") + std::string(known);
  return text;
}

}  // namespace

int settings_set(const fs::path& root, const std::string& given_name, const std::string& value,
                 const std::string& type_name, std::ostream& out, std::ostream& err) {
  if (std::string why = check_value_name(given_name); !why.empty()) {
    err << "ktq: " << terminal_safe(why) << "; see ktq settings set --help\n";
    return 2;
  }
  std::optional<std::string> known = canonical_value_name(given_name);
  if (!known) {
    err << "ktq: unknown value name " << terminal_quoted(given_name) << "; the library reads "
        << known_names_text() << "; see ktq settings set --help\n";
    return 2;
  }
  const std::string& name = *known;
  ValueType type = default_value_type(name);
  if (!type_name.empty()) {
    std::optional<ValueType> chosen = value_type_from_name(type_name);
    if (!chosen) {
      err << "ktq: unknown value type " << terminal_quoted(type_name)
          << "; see ktq settings set --help\n";
      return 2;
    }
    type = *chosen;
  }
  std::string error;
  std::optional<std::string> bytes = encode_value(type, value, file_time_now(), &error);
  if (!bytes) {
    err << "ktq: value " << terminal_quoted(value) << " for " << name << " is "
        << terminal_safe(error) << "; see ktq settings set --help\n";
    return 2;
  }
  fs::path folder = settings_folder(root);
  // Folders it creates are 0755 whatever the umask, for the same reason as
  // the value.
  // A scratch machine's root is made on first use, as before.
  std::error_code ignored;
  fs::create_directories(root, ignored);
  fs::path made = root;
  for (const char* part : {"etc", "Kestrin", "Zentor"}) {
    made /= part;
    if (::mkdir(made.c_str(), 0755) == 0) {
      ::chmod(made.c_str(), 0755);
    } else if (errno != EEXIST) {
      err << "ktq: cannot create " << terminal_name(made.string()) << ": " << std::strerror(errno)
          << '\n';
      return 1;
    }
  }
  fs::path path = folder / name;
  // 0644 whatever the umask: the key is readable by all, as HKLM is.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool written = fd >= 0 && ::fchmod(fd, 0644) == 0;
  const std::string& content = *bytes;
  for (size_t done = 0; written && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      written = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  int saved = errno;
  if (fd >= 0 && ::close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (!written) {
    err << "ktq: cannot write " << terminal_name(path.string()) << ": " << std::strerror(saved)
        << '\n';
    return 1;
  }
  out << name << "  " << bytes->size() << " bytes  " << describe_value(name, *bytes) << '\n';
  return 0;
}

int settings_unset(const fs::path& root, const std::string& given_name, std::ostream& out,
                   std::ostream& err) {
  if (std::string why = check_value_name(given_name); !why.empty()) {
    err << "ktq: " << terminal_safe(why) << "; see ktq settings unset --help\n";
    return 2;
  }
  // A file of exactly the name given goes (so that a stray file "show" flags
  // can be removed); otherwise the value of that name in any letter case.
  std::error_code failure;
  std::string name = given_name;
  if (!fs::exists(fs::symlink_status(settings_folder(root) / name, failure))) {
    name = canonical_value_name(given_name).value_or(given_name);
  }
  fs::path path = settings_folder(root) / name;
  if (!fs::remove(path, failure)) {
    if (failure)
      err << "ktq: cannot remove " << terminal_name(path.string()) << ": " << failure.message()
          << '\n';
    else
      err << "ktq: " << terminal_name(name) << " is not set (no file "
          << terminal_name(path.string()) << ")\n";
    return 1;
  }
  out << "removed " << terminal_name(path.string()) << '\n';
  return 0;
}

namespace {

constexpr const char* kSettingsFooter = R"(
Each value is a file in <root>/etc/Kestrin/Zentor holding the raw bytes the
registry would return: dword 4 bytes and qword 8 bytes little-endian, sz
UTF-16LE with a 2-byte terminator, binary as given. "show" ends with whether
the library would write a record now, and why not.

Examples:
  ktq settings set InstallDate 2025-01-31
  ktq settings show)";

constexpr const char* kSetFooter = R"(
NAME is one of the values the library reads, InstallDate, UnsupportMajor,
UnsupportMinor and guid, in any letter case (as the registry matches them);
it is stored under that spelling, and any other name is refused. The value
file (and any folder set creates) is readable by all, mode 0644 (0755),
whatever the umask: every caller of the library reads it.

Default types: InstallDate qword, UnsupportMajor and UnsupportMinor dword,
guid sz. Numbers are decimal or 0x hex; a qword also
takes "now", YYYY-MM-DD (UTC midnight) or YYYY-MM-DDTHH:MM:SSZ and stores the
file-time count (100 ns units since 1601-01-01 UTC); binary takes hex digits.

Examples:
  ktq settings set InstallDate now
  ktq settings set guid {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
  ktq settings set UnsupportMajor 6)";

}  // namespace

CommandDefinition settings_command() {
  struct Args {
    std::string name, value, type;
  };
  auto args = std::make_shared<Args>();
  std::vector<std::string> names(std::begin(kKnownValueNames), std::end(kKnownValueNames));
  CommandDefinition show{"show",
                         "List every value with its meaning, and whether collection is allowed now",
                         "\nExample:\n  ZENTOR_ROOT=/tmp/zroot ktq settings show"};
  show.run = [] { return settings_show(zentor_root(), std::cout, std::cerr); };
  CommandDefinition set{"set", "Store one value, creating the settings folder as needed",
                        kSetFooter};
  OptionDefinition set_name =
      option("NAME", args->name, "value name, e.g. InstallDate, UnsupportMajor, guid", "",
             Completion::kWords, [](CLI::Option& name) { name.required(); });
  set_name.words = names;
  set.options = {
      set_name,
      option("VALUE", args->value, "the value, read according to its type", "", Completion::kNone,
             [](CLI::Option& value) { value.required(); }),
      untyped_option("--type", args->type, "dword, qword, sz or binary", "TYPE", Completion::kWords,
                     [](CLI::Option& type) {
                       type.check(CLI::IsMember({"dword", "qword", "sz", "binary"}));
                     }),
  };
  set.options.back().words = {"dword", "qword", "sz", "binary"};
  set.run = [args] {
    return settings_set(zentor_root(), args->name, args->value, args->type, std::cout, std::cerr);
  };
  CommandDefinition unset{"unset", "Remove one value",
                          "\nExample:\n  ktq settings unset UnsupportMajor"};
  OptionDefinition unset_name = option("NAME", args->name, "value name", "", Completion::kWords,
                                       [](CLI::Option& name) { name.required(); });
  unset_name.words = names;
  unset.options = {unset_name};
  unset.run = [args] { return settings_unset(zentor_root(), args->name, std::cout, std::cerr); };
  CommandDefinition definition{"settings", "Show or change the settings values the library reads",
                               kSettingsFooter};
  definition.subcommands = {show, set, unset};
  return definition;
}

}  // namespace ktq
