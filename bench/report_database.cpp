#include "report_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>

#include "collect_command.h"
#include "database_target.h"
#include "discard_buffer.h"
#include "pg_connection.h"
#include "record_builder.h"
#include "record_inputs.h"
#include "store_schema.h"

namespace ktq_bench {
namespace {

namespace fs = std::filesystem;

constexpr int kMachines = 100;
constexpr int kPerMachine = 100;
constexpr int kCopies = 99;  // beside the collected rows
constexpr int64_t kDay = 86400;

using ktq_bench::DiscardBuffer;

// The n-th record file's content: its system, locale, cipher and survey
// text's length cycle at different periods, and every 20th is cut short.
std::string record_number(int n) {
  static const char* const kSystems[] = {"W.10.0.19045.0.0.9", "W.6.1.7601.1.0.9",
                                         "W.10.0.22631.0.0.12", "W.6.3.9600.0.0.0"};
  static const char* const kLocales[] = {"1033", "1031", "1036", "1041", "2052"};
  ktq_test::RecordPieces pieces;
  pieces.os_version = std::string("<OSVersion>") + kSystems[n % 4] + "</OSVersion>";
  pieces.locale = std::string("<Locale>") + kLocales[n % 5] + "</Locale>";
  pieces.cipher = n % 7 == 0 ? "X" : "R";
  pieces.payload = "survey answer " + std::to_string(n) + " " +
                   std::string(static_cast<size_t>(n % 300), static_cast<char>('a' + n % 26));
  std::string record = ktq_test::build_record(pieces);
  if (n % 20 == 0) record.resize(record.size() * 2 / 3);
  return record;
}

bool write_records(const fs::path& folder, std::string& error) {
  const time_t now = time(nullptr);
  for (int n = 0; n < kMachines * kPerMachine; ++n) {
    fs::path machine = folder / ("machine-" + std::to_string(n / kPerMachine));
    if (n % kPerMachine == 0) fs::create_directories(machine);
    fs::path file = machine / (std::to_string(n) + ".KTQ");
    std::ofstream(file, std::ios::binary) << record_number(n);
    // Spread over 300 days, seconds apart, so that times rarely tie.
    time_t at = now - static_cast<time_t>((static_cast<int64_t>(n) * 7919) % (300 * kDay));
    struct timespec times[2] = {{at, 0}, {at, 0}};
    if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
      error = "cannot set the time of " + file.string();
      return false;
    }
  }
  return true;
}

bool collect(const std::string& database, const fs::path& folder, bool many_sites,
             std::string& error) {
  DiscardBuffer discard;
  std::ostream out(&discard);
  std::ostringstream err;
  ktq::CollectOptions options;
  options.database = database;
  options.site = "one-site";
  options.site_from_folder = many_sites;
  options.threads = 8;
  options.quiet = true;
  ktq::InputOptions walked;
  walked.paths = {folder.string()};
  std::istringstream no_list;
  ktq::InputWalk walk(walked, no_list);
  if (ktq::collect_records(walk, options, out, err) == 0) return true;
  error = "collect failed: " + err.str();
  return false;
}

// The copy k of a row keeps its columns but for its site (with many sites),
// its path and its time, k days earlier; every 8th copy leaves out a
// quarter of the rows, so that the sites differ in size.
struct CopySql {
  std::string copies;      // a FROM item naming the copy number k
  std::string mtime_back;  // the mtime column k days earlier
};

std::string copy_condition(const std::string& table) {
  return "NOT (k % 8 = 1 AND (" + table + ".mtime_ns / 1000000000) % 4 = 0)";
}

std::vector<std::string> copy_statements(const CopySql& dialect, bool many_sites,
                                         const std::string& schema) {
  std::string columns, copied;
  for (size_t n = 0; n < ktq::kRecordColumnCount; ++n) {
    std::string name = ktq::kRecordColumnTable[n].name;
    columns += (columns.empty() ? "" : ", ") + name;
    std::string value = "r." + name;
    if (name == "site" && many_sites) value = "r.site || '.' || k";
    if (name == "path") value = "r.path || '~' || k";
    if (name == "mtime_ns") value = "r.mtime_ns - k * " + std::to_string(kDay) + "000000000";
    if (name == "mtime") value = dialect.mtime_back;
    copied += (copied.empty() ? "" : ", ") + value;
  }
  std::string site = many_sites ? "f.site || '.' || k" : "f.site";
  // The records first, which the findings refer to; the findings copied
  // are those of the collected rows, the only ones that have any yet.
  return {"INSERT INTO " + schema + "records (" + columns + ") SELECT " + copied + " FROM " +
              schema + "records r, " + dialect.copies + " WHERE " + copy_condition("r"),
          "INSERT INTO " + schema + "findings (site, path, seq, code, message) SELECT " + site +
              ", f.path || '~' || k, f.seq, f.code, f.message FROM " + schema + "findings f JOIN " +
              schema + "records r ON r.site = f.site AND r.path = f.path, " + dialect.copies +
              " WHERE " + copy_condition("r")};
}

bool copy_sqlite(const std::string& database, bool many_sites, std::string& error) {
  sqlite3* db = nullptr;
  bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK;
  const CopySql dialect = {
      "(WITH RECURSIVE copy(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM copy WHERE k < " +
          std::to_string(kCopies) + ") SELECT k FROM copy) copies",
      "strftime('%Y-%m-%dT%H:%M:%SZ', r.mtime_ns / 1000000000 - k * " + std::to_string(kDay) +
          ", 'unixepoch')"};
  std::vector<std::string> statements = copy_statements(dialect, many_sites, "");
  statements.insert(statements.begin(), "BEGIN");
  statements.push_back("COMMIT");
  for (const std::string& sql : statements) {
    if (!done) break;
    done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  if (!done) error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  sqlite3_close(db);
  return done;
}

bool copy_postgres(const std::string& database, bool many_sites, std::string& error) {
  std::unique_ptr<ktq::PgConnection> connection = ktq::PgConnection::connect(database, error);
  if (!connection) return false;
  const CopySql dialect = {"generate_series(1, " + std::to_string(kCopies) + ") AS copies(k)",
                           "r.mtime - k * interval '1 day'"};
  std::vector<std::string> statements = copy_statements(dialect, many_sites, "ktq.");
  statements.insert(statements.begin(), "BEGIN");
  // Statistics as autovacuum would soon gather them after such a load.
  statements.insert(statements.end(), {"COMMIT", "ANALYZE ktq.records", "ANALYZE ktq.findings"});
  for (const std::string& sql : statements)
    if (!connection->execute(sql, error)) return false;
  return true;
}

}  // namespace

bool make_report_database(const std::string& database, bool many_sites, const fs::path& scratch,
                          std::string& error) {
  fs::path folder = scratch / "report-records";
  fs::remove_all(folder);
  bool made = write_records(folder, error) && collect(database, folder, many_sites, error);
  fs::remove_all(folder);
  if (!made) return false;
  return ktq::is_postgres_target(database) ? copy_postgres(database, many_sites, error)
                                           : copy_sqlite(database, many_sites, error);
}

}  // namespace ktq_bench
