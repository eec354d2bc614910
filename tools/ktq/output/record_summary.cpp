#include "record_summary.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "civil_time.h"
#include "terminal_text.h"

namespace ktq {
namespace {

using json = nlohmann::ordered_json;

// The entries of a count map, largest count first, then by key.
template <class Key>
std::vector<std::pair<Key, size_t>> by_count(const std::map<Key, size_t>& counts) {
  std::vector<std::pair<Key, size_t>> entries(counts.begin(), counts.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return entries;
}

std::string os_label(const std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>& os) {
  return std::to_string(std::get<0>(os)) + "." + std::to_string(std::get<1>(os)) + "." +
         std::to_string(std::get<2>(os));
}

std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

void text_section(std::string& out, const char* title,
                  const std::vector<std::pair<std::string, size_t>>& rows) {
  out += title;
  out += ":\n";
  if (rows.empty()) out += "  (none)\n";
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [label, count] : rows)
    out += "  " + padded(label, width) + "  " + std::to_string(count) + "\n";
}

}  // namespace

void add_to_summary(RecordSummary& summary, const RecordReport& report,
                    std::optional<int64_t> mtime_seconds) {
  ++summary.inputs;
  if (report.ok())
    ++summary.ok;
  else if (report.input_failed())
    ++summary.unreadable;
  else
    ++summary.failed;
  for (std::string_view code : distinct_codes(report)) ++summary.records_by_code[std::string(code)];
  if (report.input_failed()) return;
  if (report.version) ++summary.by_version[*report.version];
  if (report.os)
    ++summary
          .by_os[{report.os->major, report.os->minor, report.os->build, report.os->architecture}];
  if (report.lcid) {
    ++summary.by_lcid[*report.lcid];
    if (report.locale_name) summary.locale_names[*report.lcid] = *report.locale_name;
  }
  if (report.cipher) ++summary.by_cipher[*report.cipher];
  if (mtime_seconds) {
    if (!summary.first_mtime || *mtime_seconds < *summary.first_mtime)
      summary.first_mtime = mtime_seconds;
    if (!summary.last_mtime || *mtime_seconds > *summary.last_mtime)
      summary.last_mtime = mtime_seconds;
  }
  if (report.utc_seconds) {
    if (!summary.first_utc || *report.utc_seconds < *summary.first_utc)
      summary.first_utc = report.utc_seconds;
    if (!summary.last_utc || *report.utc_seconds > *summary.last_utc)
      summary.last_utc = report.utc_seconds;
  }
}

namespace {

template <class Map>
void add_counts(Map& into, const Map& from) {
  for (const auto& [key, count] : from) into[key] += count;
}

void widen(std::optional<int64_t>& first, std::optional<int64_t>& last,
           const std::optional<int64_t>& other_first, const std::optional<int64_t>& other_last) {
  if (other_first && (!first || *other_first < *first)) first = other_first;
  if (other_last && (!last || *other_last > *last)) last = other_last;
}

}  // namespace

void merge_summary(RecordSummary& summary, const RecordSummary& part) {
  summary.inputs += part.inputs;
  summary.ok += part.ok;
  summary.failed += part.failed;
  summary.unreadable += part.unreadable;
  add_counts(summary.records_by_code, part.records_by_code);
  add_counts(summary.by_version, part.by_version);
  add_counts(summary.by_os, part.by_os);
  add_counts(summary.by_lcid, part.by_lcid);
  for (const auto& [lcid, name] : part.locale_names) summary.locale_names[lcid] = name;
  add_counts(summary.by_cipher, part.by_cipher);
  widen(summary.first_utc, summary.last_utc, part.first_utc, part.last_utc);
  widen(summary.first_mtime, summary.last_mtime, part.first_mtime, part.last_mtime);
}

std::string summary_text(const RecordSummary& summary) {
  std::string out = "summary: " + std::to_string(summary.inputs) + " inputs, " +
                    std::to_string(summary.ok) + " ok, " + std::to_string(summary.failed) +
                    " failed, " + std::to_string(summary.unreadable) + " unreadable\n";
  std::vector<std::pair<std::string, size_t>> rows;
  for (const auto& [code, count] : by_count(summary.records_by_code))
    rows.emplace_back(code, count);
  text_section(out, "records by finding", rows);
  rows.clear();
  for (const auto& [version, count] : by_count(summary.by_version))
    rows.emplace_back(terminal_quoted(version), count);
  text_section(out, "by version", rows);
  rows.clear();
  for (const auto& [os, count] : by_count(summary.by_os)) {
    rows.emplace_back(os_label(os) + " " + architecture_name(std::get<3>(os)), count);
  }
  text_section(out, "by OS version and architecture", rows);
  rows.clear();
  for (const auto& [lcid, count] : by_count(summary.by_lcid)) {
    auto name = summary.locale_names.find(lcid);
    rows.emplace_back(std::to_string(lcid) + " " +
                          (name == summary.locale_names.end() ? "(no name)" : name->second),
                      count);
  }
  text_section(out, "by locale", rows);
  rows.clear();
  for (const auto& [cipher, count] : by_count(summary.by_cipher)) {
    rows.emplace_back(std::string(1, cipher) + (cipher == 'R' ? " (RC4)" : " (XOR mask)"), count);
  }
  text_section(out, "by cipher", rows);
  auto range = [](const std::optional<int64_t>& first, const std::optional<int64_t>& last) {
    return first ? format_utc_seconds(*first) + " to " + format_utc_seconds(*last)
                 : std::string("(none)");
  };
  out += "dates at their offset, as UTC (UTC unless daylight time was in force): " +
         range(summary.first_utc, summary.last_utc) + "\n";
  out += "file modification times, UTC: " + range(summary.first_mtime, summary.last_mtime) + "\n";
  return out;
}

json summary_json(const RecordSummary& summary) {
  json codes = json::object();
  for (const auto& [code, count] : by_count(summary.records_by_code)) codes[code] = count;
  json versions = json::array();
  for (const auto& [version, count] : by_count(summary.by_version)) {
    versions.push_back({{"version", version}, {"count", count}});
  }
  json systems = json::array();
  for (const auto& [os, count] : by_count(summary.by_os)) {
    systems.push_back({{"version", os_label(os)},
                       {"architecture", std::get<3>(os)},
                       {"architecture_name", architecture_name(std::get<3>(os))},
                       {"count", count}});
  }
  json locales = json::array();
  for (const auto& [lcid, count] : by_count(summary.by_lcid)) {
    auto name = summary.locale_names.find(lcid);
    locales.push_back(
        {{"lcid", lcid},
         {"name", name == summary.locale_names.end() ? json(nullptr) : json(name->second)},
         {"count", count}});
  }
  json ciphers = json::array();
  for (const auto& [cipher, count] : by_count(summary.by_cipher)) {
    ciphers.push_back({{"cipher", std::string(1, cipher)}, {"count", count}});
  }
  auto optional = [](const std::optional<int64_t>& seconds) {
    return seconds ? json(format_utc_seconds(*seconds)) : json(nullptr);
  };
  json body = {{"inputs", summary.inputs},
               {"ok", summary.ok},
               {"failed", summary.failed},
               {"unreadable", summary.unreadable},
               {"records_by_code", codes},
               {"versions", versions},
               {"os", systems},
               {"locales", locales},
               {"ciphers", ciphers},
               {"date_at_offset_utc_first", optional(summary.first_utc)},
               {"date_at_offset_utc_last", optional(summary.last_utc)},
               {"mtime_first", optional(summary.first_mtime)},
               {"mtime_last", optional(summary.last_mtime)}};
  return json{{"summary", body}};
}

}  // namespace ktq
