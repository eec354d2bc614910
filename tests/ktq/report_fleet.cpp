#include "report_fleet.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "ktq_runner.h"
#include "record_builder.h"

namespace ktq_test {

namespace fs = std::filesystem;

// Would run as markup if a page showed it unescaped; the numbers in the three alert calls tell
// which text got through. It holds no slash, as it has to be a single file name.
const char kHostileName[] = "<img src=x onerror=alert(1)>.KTQ";
const char kHostilePayload[] =
    "<script>document.title='pwned'</script><img src=x onerror=alert(2)> & more";
// The double quote would end an HTML attribute and start a new one.
const char kHostileSite[] = "north\" onmouseover=\"alert(3)";

namespace {

// Sets access and modification time to a whole second. A failed ASSERT leaves only this function,
// not the calling test.
void set_mtime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct FleetRecord {
  const char* name;
  const char* os_version;
  const char* locale;
  const char* cipher;
  const char* payload;
  time_t mtime;
  bool damaged;
};

constexpr time_t kMarch1 = 1'740'787'200;  // 2025-03-01T00:00:00Z
constexpr time_t kDay = 86'400;

}  // namespace

// Files fall on March 1, 2 and 5, with two empty days between. e.KTQ sits on the first second of
// March 5 and f.KTQ on its last, 5 * kDay - 1, to try both edges of a day.
void write_fleet(const fs::path& folder) {
  fs::create_directories(folder);
  const FleetRecord records[] = {
      {"a.KTQ", "W.10.0.19045.0.0.9", "1033", "R", "first", kMarch1 + 3600, false},
      {"b.KTQ", "W.10.0.19045.0.0.9", "1031", "R", "second", kMarch1 + 7200, false},
      {"c.KTQ", "W.6.1.7601.1.0.0", "1031", "X", "third", kMarch1 + kDay + 60, false},
      {"d.KTQ", "W.10.0.22631.0.0.12", "1036", "R", "fourth", kMarch1 + kDay + 120, true},
      {"e.KTQ", "W.10.0.19045.0.0.9", "1033", "X", "fifth", kMarch1 + 4 * kDay, true},
      {kHostileName, "W.10.0.19045.0.0.9", "1033", "R", "sixth", kMarch1 + 4 * kDay + 10, true},
      {"f.KTQ", "W.6.1.7601.1.0.0", "1036", "R", kHostilePayload, kMarch1 + 5 * kDay - 1, false},
  };
  for (const FleetRecord& record : records) {
    RecordPieces pieces;
    pieces.os_version = std::string("<OSVersion>") + record.os_version + "</OSVersion>";
    pieces.locale = std::string("<Locale>") + record.locale + "</Locale>";
    pieces.cipher = record.cipher;
    pieces.payload = record.payload;
    std::string bytes = build_record(pieces);
    // One hex digit of the SUM changed: a sum_mismatch.
    if (record.damaged) bytes[bytes.find("SUM=\"") + 5] ^= 0x01;
    write_file(folder / record.name, bytes);
    // Has to follow the write, which sets the time to now.
    set_mtime(folder / record.name, record.mtime);
  }
  // A record cut short has other findings than the SUM's.
  write_file(folder / "g.KTQ", build_record({}).substr(0, 150));
  set_mtime(folder / "g.KTQ", kMarch1 + 4 * kDay + 20);
}

void write_machine_share(const fs::path& share, int machines, time_t now) {
  const std::string record = build_record(RecordPieces{});
  for (int n = 0; n < machines; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "PC-%05d", n);
    fs::create_directories(share / name);
    for (int r = 0; r <= n % 3; ++r) {
      fs::path file = share / name / ("r" + std::to_string(r) + ".KTQ");
      write_file(file, record);
      set_mtime(file, now - static_cast<time_t>(n + r) * kDay - kDay / 2);
    }
  }
}

void add_long_texts(const fs::path& database, size_t length) {
  auto run = [length](char letter) {
    return "replace(hex(zeroblob(" + std::to_string(length / 2) + ")), '0', '" +
           std::string(1, letter) + "')";
  };
  sql_execute(database, "PRAGMA foreign_keys = OFF; UPDATE records SET id = " + run('I') +
                            ", path = path || " + run('P') + ", site = coalesce(site, '') || " +
                            run('S') + ", locale_name = " + run('L') +
                            ", architecture_name = " + run('A') + ", cipher = " + run('X') +
                            ", codes = CASE WHEN ok = 0 THEN codes || " + run('C') +
                            " ELSE codes END; UPDATE findings SET path = path || " + run('P') +
                            ", site = coalesce(site, '') || " + run('S') +
                            ", message = " + run('M') + ", code = code || " + run('C'));
}

void add_sites(const fs::path& database) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // The first matching WHEN wins: f.KTQ also has minor 1 and LCID 1036, but its payload gives it
  // the hostile site before "paris" is tried.
  const char* sql =
      "UPDATE records SET site = CASE WHEN payload = ?1 THEN ?2 WHEN path LIKE '%/g.KTQ' THEN '' "
      "WHEN os_minor = 1 OR lcid = 1036 THEN 'paris' ELSE 'berlin' END";
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Bound and not pasted in, because the text holds quotes. SQLITE_STATIC makes no copy, which
  // suits arrays that live as long as the program.
  sqlite3_bind_text(statement, 1, kHostilePayload, -1, SQLITE_STATIC);
  sqlite3_bind_text(statement, 2, kHostileSite, -1, SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
  // Must come before the close, which fails while a statement is open.
  sqlite3_finalize(statement);
  // A finding belongs to its record's site.
  EXPECT_EQ(sqlite3_exec(db,
                         "UPDATE findings SET site = (SELECT r.site FROM records r WHERE r.path = "
                         "findings.path)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

void remove_sites(const fs::path& database) {
  std::string sql = "PRAGMA foreign_keys = OFF; BEGIN;";
  for (const char* table : {"records", "findings"}) {
    std::string columns;
    // Column names are read while the tables are still unchanged; the SQL is only gathered here
    // and runs at the end.
    for (const std::string& column :
         sql_rows(database, std::string("SELECT name FROM pragma_table_info('") + table + "')")) {
      if (column != "site") columns += (columns.empty() ? "" : ", ") + column;
    }
    // CREATE TABLE AS copies the rows but no keys, constraints or indexes.
    sql += std::string("ALTER TABLE ") + table + " RENAME TO old_" + table + "; CREATE TABLE " +
           table + " AS SELECT " + columns + " FROM old_" + table + "; DROP TABLE old_" + table +
           ";";
  }
  sql_execute(database, sql + "PRAGMA user_version = 2; COMMIT;");
}

void sql_execute(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  char* message = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // message stays null when the open itself failed, so the text then comes from the connection.
    ADD_FAILURE() << sql << ": " << (message != nullptr ? message : sqlite3_errmsg(db));
  }
  sqlite3_free(message);
  sqlite3_close(db);
}

// Joins the columns of a row with "|", so 1, null and x give "1|NULL|x".
std::vector<std::string> sql_rows(const fs::path& database, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Read-only, so a wrong path fails and does not create an empty database.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << database;
    // A failed open can still leave a handle that has to be closed.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  // The statement is null when preparing failed, and the result is then empty.
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int n = 0; n < sqlite3_column_count(statement); ++n) {
      // The pointer holds only until the next step, so the text is copied into row.
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, n));
      row += (n > 0 ? "|" : "") + std::string(text != nullptr ? text : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

}  // namespace ktq_test
