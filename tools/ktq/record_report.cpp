#include "record_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "hex_text.h"

namespace ktq {
namespace {

constexpr auto kReplaceBadUtf8 = nlohmann::ordered_json::error_handler_t::replace;

std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, kReplaceBadUtf8);
}

// The sign is written apart from the magnitude so that zero and positive offsets carry a plus: 480
// gives "+480", 0 gives "+0" and -300 gives "-300".
std::string signed_minutes(int minutes) {
  return (minutes < 0 ? "-" : "+") + std::to_string(minutes < 0 ? -minutes : minutes);
}

// Reads until end of file; 0 on success, else the errno value.
int read_all(int fd, std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return 0;
}

}  // namespace

std::optional<std::string> read_record_file(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::optional<std::string> bytes;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    *error = "cannot stat " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *error = path + " is not a regular file";
  } else if (static_cast<uint64_t>(info.st_size) > kMaxRecordSize) {
    *error = path + " is too large for a record (" + std::to_string(info.st_size) + " bytes, at most " +
             std::to_string(kMaxRecordSize) + ")";
  } else {
    // One byte more than its size, to notice a file that grew meanwhile.
    std::string content(static_cast<size_t>(info.st_size) + 1, '\0');
    int failure = read_all(fd, content);
    if (failure != 0) {
      *error = "cannot read " + path + ": " + std::strerror(failure);
    } else if (content.size() > static_cast<size_t>(info.st_size)) {
      *error = path + " changed while it was read";
    } else {
      bytes = std::move(content);
    }
  }
  ::close(fd);
  return bytes;
}

RecordReport inspect_file(const std::string& path) {
  std::string error;
  std::optional<std::string> bytes = read_record_file(path, &error);
  if (!bytes) {
    RecordReport report;
    report.errors.push_back(error);
    return report;
  }
  return inspect_record(*bytes);
}

nlohmann::ordered_json report_to_json(const std::string& file, const RecordReport& report) {
  using json = nlohmann::ordered_json;
  json out = {{"file", file}, {"ok", report.ok()}, {"errors", report.errors}};
  auto optional = [](const auto& value) { return value ? json(*value) : json(nullptr); };
  out["sum"] = optional(report.sum);
  out["computed_sum"] = optional(report.computed_sum);
  out["version"] = optional(report.version);
  out["os"] = nullptr;
  if (report.os) {
    const OsVersion& os = *report.os;
    out["os"] = {{"major", os.major},
                 {"minor", os.minor},
                 {"build", os.build},
                 {"service_pack", std::to_string(os.service_pack_major) + "." +
                                      std::to_string(os.service_pack_minor)},
                 {"architecture", os.architecture},
                 {"architecture_name", architecture_name(os.architecture)}};
  }
  out["date"] = optional(report.date);
  out["utc_offset_minutes"] = optional(report.utc_offset_minutes);
  out["locale"] = nullptr;
  if (report.lcid) out["locale"] = {{"lcid", *report.lcid}, {"name", optional(report.locale_name)}};
  out["id"] = optional(report.id);
  out["id_cut"] = report.id ? json(report.id_cut) : json(nullptr);
  out["cipher"] = report.cipher ? json(std::string(1, *report.cipher)) : json(nullptr);
  out["payload"] = report.payload && report.payload_is_utf8 ? json(*report.payload) : json(nullptr);
  out["payload_utf8"] = report.payload ? json(report.payload_is_utf8) : json(nullptr);
  out["payload_hex"] = report.payload && !report.payload_is_utf8 ? json(upper_hex(*report.payload)) : json(nullptr);
  return out;
}

void print_report(std::ostream& out, const std::string& file, const RecordReport& report) {
  out << file << ": " << (report.ok() ? "ok" : "FAILED") << '\n';
  for (const std::string& error : report.errors) out << "  error: " << error << '\n';
  if (report.sum) {
    bool matches = report.computed_sum && *report.computed_sum == *report.sum;
    out << "  sum:        " << *report.sum << (matches ? " (matches the body)" : "") << '\n';
  }
  if (report.version) out << "  version:    " << quoted(*report.version) << '\n';
  if (report.os) {
    const OsVersion& os = *report.os;
    out << "  os:         " << os.major << '.' << os.minor << " build " << os.build << ", service pack "
        << os.service_pack_major << '.' << os.service_pack_minor << ", " << architecture_name(os.architecture)
        << " (" << os.architecture << ")\n";
  }
  if (report.date) {
    out << "  date:       " << quoted(*report.date);
    if (report.utc_offset_minutes) out << " (UTC" << signed_minutes(*report.utc_offset_minutes) << " min)";
    out << '\n';
  }
  if (report.lcid) out << "  locale:     " << *report.lcid << ' ' << report.locale_name.value_or("(no name)") << '\n';
  if (report.id) out << "  id:         " << quoted(*report.id) << (report.id_cut ? " (cut)" : "") << '\n';
  if (report.cipher) out << "  cipher:     " << *report.cipher << (*report.cipher == 'R' ? " (RC4)" : " (XOR mask)") << '\n';
  if (report.payload) {
    if (report.payload_is_utf8) {
      out << "  payload:    " << quoted(*report.payload) << '\n';
    } else {
      out << "  payload:    not UTF-8, bytes " << upper_hex(*report.payload) << '\n';
    }
  }
}

int inspect_files(const std::vector<std::string>& files, bool json, std::ostream& out) {
  int status = 0;
  bool first = true;
  for (const std::string& file : files) {
    RecordReport report = inspect_file(file);
    if (!report.ok()) status = 1;
    if (json) {
      out << report_to_json(file, report).dump(-1, ' ', false, kReplaceBadUtf8) << '\n';
    } else {
      if (!first) out << '\n';
      print_report(out, file, report);
    }
    first = false;
  }
  return status;
}

}  // namespace ktq
