// Totals over a run of records: how many checked out, which findings the
// others had, and counts by version, system, locale and cipher.
#ifndef KTQ_RECORD_SUMMARY_H
#define KTQ_RECORD_SUMMARY_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "record_reader.h"

namespace ktq {

struct RecordSummary {
  size_t inputs = 0;
  size_t ok = 0;
  size_t failed = 0;      // read, but with findings
  size_t unreadable = 0;  // could not be read at all
  std::map<std::string, size_t> records_by_code;
  std::map<std::string, size_t> by_version;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, size_t>
      by_os;  // major, minor, build, architecture
  std::map<uint32_t, size_t> by_lcid;
  std::map<uint32_t, std::string> locale_names;
  std::map<char, size_t> by_cipher;
  // Date less its offset (UTC unless daylight time was in force), and the
  // files' modification times (UTC): seconds since 1970-01-01T00:00:00Z.
  std::optional<int64_t> first_utc, last_utc;
  std::optional<int64_t> first_mtime, last_mtime;
};

void add_to_summary(RecordSummary& summary, const RecordReport& report,
                    std::optional<int64_t> mtime_seconds = std::nullopt);

// Adds the totals of `part` (records counted apart, on another thread) to
// `summary`.
void merge_summary(RecordSummary& summary, const RecordSummary& part);

std::string summary_text(const RecordSummary& summary);
nlohmann::ordered_json summary_json(const RecordSummary& summary);  // {"summary": {...}}

}  // namespace ktq

#endif
