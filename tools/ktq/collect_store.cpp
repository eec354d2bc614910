#include "collect_store.h"

#include "civil_time.h"
#include "database_target.h"
#include "hex_text.h"
#include "record_reader.h"

namespace ktq {

// The order must also be that of the records table in kPostgresSchema: rows are copied into a
// table made like it with no column list, so a name moved here alone would put values in the wrong
// columns.
const char* const kRecordColumns[] = {"site",
                                      "path",
                                      "size",
                                      "mtime_ns",
                                      "mtime",
                                      "file_md5",
                                      "ok",
                                      "codes",
                                      "sum",
                                      "computed_sum",
                                      "version",
                                      "os_major",
                                      "os_minor",
                                      "os_build",
                                      "sp_major",
                                      "sp_minor",
                                      "architecture",
                                      "architecture_name",
                                      "date",
                                      "date_at_offset_utc",
                                      "utc_offset_minutes",
                                      "lcid",
                                      "locale_name",
                                      "id",
                                      "id_cut",
                                      "cipher",
                                      "payload",
                                      "payload_utf8",
                                      "payload_hex",
                                      "first_seen",
                                      "last_seen"};
const size_t kRecordColumnCount = sizeof kRecordColumns / sizeof kRecordColumns[0];

namespace {

template <class Number>
PgCell number_cell(const std::optional<Number>& number) {
  // Zero becomes the text "0"; only an absent number becomes NULL.
  return number ? PgCell(std::to_string(*number)) : std::nullopt;
}

}  // namespace

std::vector<PgCell> record_cells(const LoadedFile& loaded, const std::string& site,
                                 const std::string& seen_at) {
  const CheckedFile& file = loaded.file;
  const RecordReport& report = file.report;
  const std::optional<OsVersion>& os = report.os;
  auto os_field = [&os](uint32_t OsVersion::*field) {
    return number_cell(os ? std::optional<uint32_t>((*os).*field) : std::nullopt);
  };
  bool utf8 = report.payload && report.payload_is_utf8;
  std::vector<PgCell> cells = {
      site,
      file.path,
      number_cell(file.size),
      std::to_string(saturated_nanoseconds(*file.mtime)),
      format_utc_seconds(file.mtime->seconds),
      loaded.file_md5,
      std::string(report.ok() ? "1" : "0"),
      finding_codes(report),
      report.sum,
      report.computed_sum,
      report.version,
      os_field(&OsVersion::major),
      os_field(&OsVersion::minor),
      os_field(&OsVersion::build),
      os_field(&OsVersion::service_pack_major),
      os_field(&OsVersion::service_pack_minor),
      os_field(&OsVersion::architecture),
      os ? PgCell(architecture_name(os->architecture)) : std::nullopt,
      report.date,
      report.utc,
      number_cell(report.utc_offset_minutes),
      number_cell(report.lcid),
      report.locale_name,
      report.id,
      report.id ? PgCell(report.id_cut ? "1" : "0") : std::nullopt,
      report.cipher ? PgCell(std::string(1, *report.cipher)) : std::nullopt,
      utf8 ? report.payload : std::nullopt,
      report.payload ? PgCell(report.payload_is_utf8 ? "1" : "0") : std::nullopt,
      report.payload && !utf8 ? PgCell(upper_hex(*report.payload)) : std::nullopt,
      seen_at,
      seen_at};
  return cells;
}

bool path_is_under(const std::string& path, const std::string& root) {
  // The length test comes first so that path[root.size()] exists; root must not be empty, as
  // back() needs a character. With root "/data", "/data/a" matches but "/database" does not, its
  // next character being 'b'. Root "/" ends in the separator itself, so "/etc" matches.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         (root.back() == '/' || path[root.size()] == '/');
}

std::unique_ptr<CollectStore> open_collect_store(const StoreTarget& target, std::string& name,
                                                 std::string& error) {
  if (is_postgres_target(target.database)) return open_postgres_store(target, name, error);
  // Set before opening, so that a failure can be reported under this name.
  name = target.database;
  return open_sqlite_store(target, error);
}

}  // namespace ktq
