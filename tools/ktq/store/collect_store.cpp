#include "collect_store.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "civil_time.h"
#include "hex_text.h"
#include "record_reader.h"
#include "store_schema.h"

namespace ktq {

namespace {

// The length of the valid UTF-8 character other than NUL at text[at], or 0.
size_t text_character_length(std::string_view text, size_t at) {
  auto byte = static_cast<unsigned char>(text[at]);
  if (byte == 0) return 0;
  if (byte < 0x80) return 1;
  size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
  if (length == 0 || byte > 0xF4 || at + length > text.size()) return 0;
  uint32_t point = byte & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    point = (point << 6) | (next & 0x3F);
  }
  if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
      (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
    return 0;
  return length;
}

// Text with NUL and bytes that are not UTF-8 as \xNN, and with backslashes
// doubled when `double_backslashes`.
std::string escaped_text(std::string_view text, bool double_backslashes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Plain characters are copied a run at a time, as nearly every text is
  // one run.
  size_t run = 0;
  for (size_t n = 0; n < text.size();) {
    auto byte = static_cast<unsigned char>(text[n]);
    size_t length = byte >= 0x20 && byte < 0x80 ? 1 : text_character_length(text, n);
    bool doubled = double_backslashes && byte == '\\';
    if (length != 0 && !doubled) {
      n += length;
      continue;
    }
    out.append(text, run, n - run);
    if (doubled) {
      out += "\\\\";
      ++n;
    } else {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
      ++n;
    }
    run = n;
  }
  out.append(text, run, text.size() - run);
  return out;
}

Cell text_cell(const std::optional<std::string>& text) {
  return text ? Cell(stored_text(*text)) : std::nullopt;
}

template <class Number>
Cell number_cell(const std::optional<Number>& number) {
  return number ? Cell(std::to_string(*number)) : std::nullopt;
}

}  // namespace

bool storable_text(std::string_view text) {
  for (size_t n = 0; n < text.size();) {
    size_t length = text_character_length(text, n);
    if (length == 0) return false;
    n += length;
  }
  return true;
}

std::string stored_text(std::string_view bytes) { return escaped_text(bytes, true); }

std::string original_text(std::string_view stored) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(stored.size());
  for (size_t n = 0; n < stored.size(); ++n) {
    if (stored[n] == '\\' && n + 1 < stored.size() && stored[n + 1] == '\\') {
      out += '\\';
      ++n;
    } else if (stored[n] == '\\' && n + 3 < stored.size() && stored[n + 1] == 'x' &&
               digit(stored[n + 2]) >= 0 && digit(stored[n + 3]) >= 0) {
      out += static_cast<char>(digit(stored[n + 2]) * 16 + digit(stored[n + 3]));
      n += 3;
    } else {
      out += stored[n];
    }
  }
  return out;
}

std::string stored_message(std::string_view message) {
  return storable_text(message) ? std::string(message) : escaped_text(message, false);
}

int64_t stored_number(uint64_t field) {
  int64_t number;
  std::memcpy(&number, &field, sizeof number);
  return number;
}

int64_t draw_run_mark() {
  std::random_device source;
  uint64_t mark = (uint64_t{source()} << 32) ^ source();
  mark ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return stored_number(mark);
}

std::vector<Cell> record_cells(const LoadedFile& loaded, const StoreTarget& target) {
  const std::string& seen_at = target.started;
  const CheckedFile& file = loaded.file;
  const RecordReport& report = file.report;
  const std::optional<OsVersion>& os = report.os;
  auto os_field = [&os](uint32_t OsVersion::*field) {
    return number_cell(os ? std::optional<uint32_t>((*os).*field) : std::nullopt);
  };
  // The payload is text only when it is UTF-8 without NUL; its bytes are
  // kept in hex otherwise.
  bool as_text = report.payload && report.payload_is_utf8 && storable_text(*report.payload);
  std::vector<Cell> cells = {
      loaded.site,
      loaded.stored_path,
      number_cell(file.size),
      std::to_string(saturated_nanoseconds(*file.mtime)),
      format_utc_seconds(file.mtime->seconds),
      loaded.file_md5,
      std::string(report.ok() ? "1" : "0"),
      finding_codes(report),
      text_cell(report.sum),
      text_cell(report.computed_sum),
      text_cell(report.version),
      os_field(&OsVersion::major),
      os_field(&OsVersion::minor),
      os_field(&OsVersion::build),
      os_field(&OsVersion::service_pack_major),
      os_field(&OsVersion::service_pack_minor),
      os_field(&OsVersion::architecture),
      os ? Cell(architecture_name(os->architecture)) : std::nullopt,
      text_cell(report.date),
      text_cell(report.utc),
      number_cell(report.utc_offset_minutes),
      number_cell(report.lcid),
      text_cell(report.locale_name),
      text_cell(report.id),
      report.id ? Cell(report.id_cut ? "1" : "0") : std::nullopt,
      report.cipher ? Cell(std::string(1, *report.cipher)) : std::nullopt,
      as_text ? report.payload : std::nullopt,
      report.payload ? Cell(report.payload_is_utf8 ? "1" : "0") : std::nullopt,
      report.payload && !as_text ? Cell(upper_hex(*report.payload)) : std::nullopt,
      seen_at,
      seen_at};
  const std::optional<FileIdentity>& identity = file.identity;
  cells.push_back(identity ? Cell(std::to_string(stored_number(identity->device))) : std::nullopt);
  cells.push_back(identity ? Cell(std::to_string(stored_number(identity->inode))) : std::nullopt);
  cells.push_back(identity ? Cell(std::to_string(identity->ctime_ns)) : std::nullopt);
  cells.push_back(std::to_string(target.run_mark));
  return cells;
}

bool file_is_gone(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

bool path_is_under(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         (root.back() == '/' || path[root.size()] == '/');
}

std::optional<std::string> first_folder_below(const std::string& path, const std::string& root) {
  if (!path_is_under(path, root)) return std::nullopt;
  size_t begin = root.size() + (root.back() == '/' ? 0 : 1);
  size_t end = path.find('/', begin);
  if (end == std::string::npos || end == begin) return std::nullopt;
  return path.substr(begin, end - begin);
}

bool in_prune_scope(const PruneScope& scope, const std::string& run_site, const std::string& site,
                    const std::string& stored_path) {
  const std::string original = original_text(stored_path);
  return std::any_of(scope.roots.begin(), scope.roots.end(), [&](const std::string& root) {
    if (!scope.sites_from_folders) return site == run_site && path_is_under(original, root);
    std::optional<std::string> folder = first_folder_below(original, root);
    return folder && stored_text(*folder) == site;
  });
}

}  // namespace ktq
