// What `ktq report` shows, gathered from a database that collect filled:
// totals, records per day, counts by system, locale, cipher and finding
// code, the oldest and newest record of each site, and the newest damaged
// files. Every date is the file's modification time (real UTC).
#ifndef KTQ_REPORT_DATA_H
#define KTQ_REPORT_DATA_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report_store.h"

namespace ktq {

struct ReportFilters {
  std::optional<int64_t> since, until;  // modification time, seconds since 1970, inclusive
  std::vector<std::string> sites;       // only records of these sites
};

struct DayCount {
  std::string day;  // YYYY-MM-DD, or YYYY-MM when the range is counted by month
  int64_t records = 0;
  int64_t damaged = 0;  // of them with findings
};

struct CategoryCount {
  std::string key;    // what the database holds, as the page's data-key gives it
  std::string label;  // as people read it
  int64_t count = 0;
};

// A record as the site table shows it.
struct RecordBrief {
  std::string path;
  std::string mtime;
  Cell id;                        // its first kTextShown characters
  int64_t id_chars = 0;           // the whole ID's length in characters
  Cell payload;                   // the survey text's first kPayloadShown characters
  int64_t payload_chars = 0;      // the whole text's length in characters
  int64_t payload_hex_bytes = 0;  // bytes of a payload that is not UTF-8
};

struct SiteRow {
  std::string site;  // as stored; the host name when the database has no sites
  int64_t records = 0;
  RecordBrief oldest, newest;
};

struct DamagedFile {
  std::string path;
  std::string mtime;
  std::string codes;
  Cell first_message;
  Cell site;  // when the database has sites
};

struct ReportData {
  ReportFilters filters;
  bool has_sites = false;  // false: the database has no site column, one site
  std::string host_name;   // names that one site
  int64_t records = 0, ok = 0, damaged = 0, findings = 0;
  bool by_month = false;          // the range is too long for a bar per day
  std::vector<DayCount> per_day;  // every day (month) from the first to the last
  std::vector<CategoryCount> per_os, per_locale, per_cipher;
  std::vector<CategoryCount> per_code;  // records with each finding code
  std::vector<SiteRow> sites;
  std::vector<DamagedFile> damaged_files;  // the newest kDamagedShown
};

// Whatever the database holds, the page shows at most this many characters
// of each text: of a survey text, of a path, and of any other text (an ID, a
// site, a message, a label), each cut text ended by "…".
constexpr int64_t kPayloadShown = 160;
constexpr int64_t kPathShown = 1024;
constexpr int64_t kTextShown = 160;
constexpr size_t kDamagedShown = 50;
// The per-site table shows the sites of most records, the rest summed in
// one row; a site is quiet when its newest record is older than this many
// days, unless the report is told otherwise.
constexpr size_t kSitesShown = 50;
constexpr int64_t kQuietAfterDays = 30;
// Beyond this many days the chart has a bar per month.
constexpr int64_t kMostDaysShown = 400;

// The sites the database knows (the host name alone when it has no site
// column), sorted; false with `error` set when the database cannot say.
bool list_sites(ReportStore& store, const std::string& host_name, std::vector<std::string>& sites,
                bool& has_sites, std::string& error);

// Gathers everything in one read transaction; false with `error` set when
// a query fails.
bool gather_report(ReportStore& store, const ReportFilters& filters, const std::string& host_name,
                   ReportData& data, std::string& error);

// The days from `first` to `last` (YYYY-MM-DD) with the counts of `found`
// and zero elsewhere; by month, when they span more than kMostDaysShown.
std::vector<DayCount> fill_date_range(const std::vector<DayCount>& found, bool& by_month);

}  // namespace ktq

#endif
