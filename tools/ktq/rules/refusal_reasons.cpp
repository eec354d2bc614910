#include "refusal_reasons.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "zentor_rules.h"
#include "settings_values.h"
#include "unicode_text.h"

namespace ktq {
namespace {

std::string version_text(uint32_t major, uint32_t minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

// The gate's decision in words; `open` says whether it let a call through.
std::string describe_verdict(const GateVerdict& verdict, const std::filesystem::path& root) {
  std::string window;
  if (verdict.install_date == 0) {
    window = "no InstallDate is stored, so no time window applies";
  } else {
    window = "installed " + format_file_time(verdict.install_date) + ", " +
             std::to_string(verdict.days_since_install) + " days ago (the limit is " +
             std::to_string(verdict.window_days) + " days)";
  }
  std::string system = "the system's version " + version_text(verdict.os_major, verdict.os_minor) +
                       " is below the cut-off " +
                       version_text(verdict.cut_major, verdict.cut_minor);
  switch (verdict.reason) {
    case GATE_OPEN:
      return window + "; " + system;
    case GATE_WINDOW_CLOSED:
      return "the collection window has closed: installed " +
             format_file_time(verdict.install_date) + ", " +
             std::to_string(verdict.days_since_install) +
             " days ago, and records are written only within " +
             std::to_string(verdict.window_days) + " days of the install date";
    case GATE_INSTALL_IN_FUTURE:
      return "the install date " + format_file_time(verdict.install_date) +
             " lies after the clock's " + format_file_time(verdict.now);
    case GATE_OS_CUT_OFF:
      return "the system's version " + version_text(verdict.os_major, verdict.os_minor) +
             " is at or above the cut-off " + version_text(verdict.cut_major, verdict.cut_minor) +
             " (UnsupportMajor.UnsupportMinor)";
    case GATE_NOT_NT:
      return "the system is not of the NT family (platform id " +
             std::to_string(verdict.os_platform_id) + ")";
    case GATE_VERSION_UNKNOWN:
      return "the system's version could not be learnt";
    case GATE_SETTINGS_UNREADABLE:
      return "the settings in " + settings_folder(root).string() + " exist but cannot be read";
    default:
      return "the gate is closed for an unknown reason (" + std::to_string(verdict.reason) + ")";
  }
}

const char* name_rule_text(int rule) {
  switch (rule) {
    case NAME_EMPTY:
      return "the name is empty";
    case NAME_ROOTED:
      return "the name starts with two separators (a UNC or device path)";
    case NAME_DRIVE_OR_COLON:
      return "the name holds a ':' (a drive or a stream)";
    case NAME_DOT_COMPONENT:
      return "a component starts with \"..\" or is only dots and spaces, or the name ends in \".\"";
    case NAME_DEVICE:
      return "a component is a device name (CON, NUL, COM1, ...)";
    case NAME_TRAILING_DOT_OR_SPACE:
      return "a folder component ends in a dot or a space";
    case NAME_EMPTY_COMPONENT:
      return "the name ends in a separator";
    case NAME_TOO_LONG:
      return "the name is too long for a record path";
    default:
      return "the name is refused";
  }
}

}  // namespace

std::string collection_allowed_now(const std::filesystem::path& root) {
  GateVerdict verdict{};
  int open = EvaluateCollectionGate(&verdict);
  return std::string(open ? "yes: " : "no: ") + describe_verdict(verdict, root);
}

std::optional<std::string> gate_refusal(const std::filesystem::path& root) {
  GateVerdict verdict{};
  if (EvaluateCollectionGate(&verdict)) return std::nullopt;
  return describe_verdict(verdict, root);
}

std::optional<std::string> name_refusal(const std::u16string& name) {
  int rule = CheckRecordName(name.c_str());
  if (rule == NAME_OK) return std::nullopt;
  return std::string(name_rule_text(rule));
}

std::optional<std::string> library_record_path(const std::u16string& name) {
  char16_t path[ZENTOR_PATH_UNITS] = {};
  if (!ZentorRecordPath(name.c_str(), path)) return std::nullopt;
  return utf16_to_utf8(path);
}

std::optional<std::string> library_data_folder() {
  char16_t path[ZENTOR_PATH_UNITS] = {};
  if (!ZentorDataFolderPath(path)) return std::nullopt;
  return utf16_to_utf8(path);
}

std::optional<std::u16string> ansi_name_to_utf16(const std::string& name) {
  std::vector<char16_t> wide(ZENTOR_PATH_UNITS * 4);
  int units = ZentorAnsiToUtf16(name.c_str(), wide.data(), static_cast<int>(wide.size()));
  if (units <= 0) return std::nullopt;
  return std::u16string(wide.data());
}

std::string folder_problem(const std::filesystem::path& data_folder,
                           const std::filesystem::path& record) {
  // Walk from the machine's root down to the record's folder.
  std::filesystem::path folder = record.parent_path();
  std::vector<std::filesystem::path> chain;
  for (std::filesystem::path step = folder; !step.empty() && step != step.parent_path();
       step = step.parent_path()) {
    chain.insert(chain.begin(), step);
  }
  for (const std::filesystem::path& step : chain) {
    struct stat info {};
    if (::stat(step.c_str(), &info) != 0) {
      int error = errno;
      bool creatable = step == data_folder;
      return step.string() + ": " + std::strerror(error) +
             (creatable ? " (the library creates the data folder only inside an existing folder)"
                        : "");
    }
    if (!S_ISDIR(info.st_mode)) return step.string() + " is not a folder";
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return folder.string() + ": " + std::strerror(errno);
  struct stat info {};
  if (::lstat(record.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return record.string() + " exists and is not a regular file";
  }
  return "the record could not be written in " + folder.string() + " (no cause found there)";
}

}  // namespace ktq
