// `ktq collect` run as a subprocess: a load, a second load that adds nothing,
// changed records replacing their rows, and loads killed at random moments,
// each against both stores; the SQLite store's own database rules; and the
// server's faults: refusals, collectors at once, a restart mid-load.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <streambuf>
#include <thread>
#include <utility>

#include "collect_command.h"
#include "collect_store.h"
#include "store_schema.h"
#include "collect_databases.h"
#include "open_store.h"
#include "pg_connection.h"
#include "report_store.h"
#include "ktq_runner.h"
#include "record_builder.h"
#include "record_reader.h"
#include "report_fleet.h"

namespace {

namespace fs = std::filesystem;
using ktq_test::KtqTest;
using ktq_test::Outcome;
using ktq_test::write_file;

using ktq_test::all_rows;
using ktq_test::execute;
using ktq_test::expect_rows_and_findings_agree;
using ktq_test::new_database;
using ktq_test::one;
using ktq_test::query;
using ktq_test::Store;
using ktq_test::TestDatabase;

// An SQLite database file, for the tests of the SQLite store alone.
TestDatabase sqlite_file(const fs::path& path) {
  return TestDatabase{Store::kSqlite, path.string()};
}
std::vector<std::string> query(const fs::path& path, const std::string& sql) {
  return query(sqlite_file(path), sql);
}
std::string one(const fs::path& path, const std::string& sql) {
  return one(sqlite_file(path), sql);
}
std::vector<std::string> all_rows(const fs::path& path) { return all_rows(sqlite_file(path)); }

std::string record_with(const std::string& payload) {
  ktq_test::RecordPieces pieces;
  pieces.payload = payload;
  return ktq_test::build_record(pieces);
}

// A store's schema as version 3 made it: without the columns and the index
// that version 4 added.
std::string schema_of_version3(const std::string& schema) {
  std::istringstream lines(schema);
  std::string kept, line;
  while (std::getline(lines, line)) {
    bool added = line.find("records_by_site_time") != std::string::npos;
    for (size_t n = 0; n < ktq::kRecordColumnCount; ++n) {
      const ktq::RecordColumn& column = ktq::kRecordColumnTable[n];
      if (column.since == 4 && line.rfind(std::string("  ") + column.name + " ", 0) == 0)
        added = true;
    }
    if (!added) kept += line + "\n";
  }
  return kept;
}

void set_mtime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The tests of what collect means run against both stores.
class CollectTest : public KtqTest, public ::testing::WithParamInterface<Store> {
 protected:
  TestDatabase fresh(const std::string& name) { return new_database(GetParam(), root_, name); }
  bool sqlite() const { return GetParam() == Store::kSqlite; }
  // The codes of the findings of the files whose path matches `like`, in
  // order, space-separated.
  std::string codes_like(const TestDatabase& db, const std::string& like) {
    std::string codes;
    for (const std::string& code :
         query(db, "SELECT code FROM findings WHERE path LIKE '" + like + "' ORDER BY seq"))
      codes += (codes.empty() ? "" : " ") + code;
    return codes;
  }
  void expect_intact(const TestDatabase& db) {
    if (sqlite()) {
      EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
    }
    expect_rows_and_findings_agree(db);
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, CollectTest, ::testing::Values(Store::kSqlite, Store::kPostgres),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return std::string(ktq_test::store_name(info.param));
                         });

TEST_P(CollectTest, LoadsReloadsAndReplacesChangedRecords) {
  fs::path set = root_ / "set";
  TestDatabase db = fresh("fleet");
  fs::create_directory(set);
  write_file(set / "a.KTQ", record_with("first answer"));
  write_file(set / "b.KTQ", record_with("second answer"));
  std::string damaged = record_with("third answer");
  damaged[damaged.find("{0F1E") + 1] ^= 0x01;
  write_file(set / "c.KTQ", damaged);
  write_file(set / "d.KTQ", record_with("fourth").substr(0, 150));
  for (const char* name : {"a.KTQ", "b.KTQ", "c.KTQ", "d.KTQ"})
    set_mtime(set / name, 1'700'000'000);

  Outcome load = run_ktq(
      {"collect", "--site", "lyon", db.target, set.string(), (root_ / "missing.KTQ").string()});
  EXPECT_EQ(load.status, 3) << load.err;
  EXPECT_NE(load.out.find("4 added, 0 replaced, 0 unchanged (2 with findings), 1 unreadable"),
            std::string::npos)
      << load.out;
  EXPECT_NE(load.err.find("ktq: unreadable: cannot open"), std::string::npos) << load.err;
  std::string a = (set / "a.KTQ").string();
  EXPECT_EQ(
      one(db,
          "SELECT site, path, size, mtime_ns, mtime, ok, codes, version, os_major, os_minor, "
          "os_build, sp_major, sp_minor, architecture, architecture_name, date, "
          "date_at_offset_utc, utc_offset_minutes, lcid, locale_name, id, id_cut, cipher, "
          "payload, payload_utf8, payload_hex FROM records WHERE path LIKE '%/a.KTQ'"),
      "lyon|" + a + "|" + std::to_string(fs::file_size(set / "a.KTQ")) +
          "|1700000000000000000|2023-11-14T22:13:20Z|1||3.2|10|0|19045|0|0|9|x64|2025-01-31T10:00:"
          "00+01:00|"
          "2025-01-31T09:00:00Z|60|1033|en_US|{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}|0|R|first "
          "answer|1|NULL");
  EXPECT_EQ(codes_like(db, "%c.KTQ"), "sum_mismatch");
  expect_intact(db);
  std::vector<std::string> loaded = all_rows(db);
  // The findings are those inspect reports, in its order.
  nlohmann::json d =
      nlohmann::json::parse(run_ktq({"inspect", "--json", (set / "d.KTQ").string()}).out);
  std::vector<std::string> d_findings;
  for (const auto& finding : d["findings"]) {
    d_findings.push_back(finding["code"].get<std::string>() + "|" +
                         finding["message"].get<std::string>());
  }
  EXPECT_GE(d_findings.size(), 2u);
  EXPECT_EQ(query(db, "SELECT code, message FROM findings WHERE path LIKE '%d.KTQ' ORDER BY seq"),
            d_findings);
  EXPECT_EQ(loaded.size(), 4u + 1 + d_findings.size());

  // Damaged records stored with their findings are a load that worked;
  // --strict makes them fail it.
  Outcome again = run_ktq({"collect", "--site", "lyon", db.target, set.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("0 added, 0 replaced, 4 unchanged"), std::string::npos) << again.out;
  EXPECT_EQ(all_rows(db), loaded);

  // b gets a new text; c is repaired; a is damaged in place, same size and
  // same time, so only its content tells.
  write_file(set / "b.KTQ", record_with("a changed answer"));
  write_file(set / "c.KTQ", record_with("third answer"));
  std::string a_damaged = record_with("first answer");
  a_damaged[a_damaged.find("</Encrypted>") - 1] =
      a_damaged[a_damaged.find("</Encrypted>") - 1] == '0' ? '1' : '0';
  write_file(set / "a.KTQ", a_damaged);
  for (const char* name : {"a.KTQ", "b.KTQ", "c.KTQ"}) set_mtime(set / name, 1'700'000'000);
  Outcome changed =
      run_ktq({"collect", "--site", "lyon", "--strict", "--jobs", "3", db.target, set.string()});
  EXPECT_EQ(changed.status, 1) << changed.err;
  EXPECT_NE(changed.out.find("0 added, 3 replaced, 1 unchanged"), std::string::npos) << changed.out;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "4");
  EXPECT_EQ(one(db, "SELECT payload FROM records WHERE path LIKE '%b.KTQ'"), "a changed answer");
  EXPECT_EQ(one(db, "SELECT ok || codes FROM records WHERE path LIKE '%c.KTQ'"), "1");
  EXPECT_EQ(one(db, "SELECT ok || ' ' || codes FROM records WHERE path LIKE '%a.KTQ'"),
            "0 sum_mismatch");
  EXPECT_EQ(one(db, "SELECT count(*) FROM findings WHERE path LIKE '%c.KTQ'"), "0");
  expect_intact(db);

  // Another site's collector with the same paths has rows of its own.
  Outcome other = run_ktq({"collect", "--site", "oslo", db.target, set.string()});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.out.find("4 added, 0 replaced, 0 unchanged"), std::string::npos) << other.out;
  EXPECT_EQ(query(db, "SELECT site, count(*) FROM records GROUP BY site ORDER BY site"),
            (std::vector<std::string>{"lyon|4", "oslo|4"}));
  expect_intact(db);
}

// Paths come as inspect takes them: a list on standard input gives the same
// rows as the directory it names. A file named twice is stored once.
TEST_P(CollectTest, TakesAListOfPaths) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  std::string list;
  for (const char* name : {"b.KTQ", "a.ktq", "b.KTQ"}) {
    write_file(set / name, record_with(name));
    list += (set / name).string() + std::string(1, '\0');
  }
  TestDatabase from_list = fresh("list"), from_folder = fresh("folder");
  Outcome listed = run_ktq({"collect", "-0", from_list.target, "-"}, list);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("2 added, 0 replaced, 1 unchanged"), std::string::npos) << listed.out;
  EXPECT_EQ(run_ktq({"collect", from_folder.target, set.string()}).status, 0);
  EXPECT_EQ(query(from_list, "SELECT count(*) FROM records"), std::vector<std::string>{"2"});
  EXPECT_EQ(all_rows(from_list), all_rows(from_folder));
}

// A write that fails part-way (here a trigger standing in for a full disk)
// rolls back the open transaction: the run fails with status 3, and the
// counts, as text or as JSON, are those the database holds.
TEST_P(CollectTest, CountsOnlyWhatWasCommitted) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  for (int n = 0; n < 30; ++n) {
    std::string record = record_with("answer " + std::to_string(n));
    if (n % 3 == 0) record.resize(record.size() - 20);
    char name[16];
    std::snprintf(name, sizeof name, "r%02d.KTQ", n);
    write_file(set / name, record);
  }
  Outcome json_load =
      run_ktq({"collect", "--json", "--quiet", fresh("first").target, set.string()});
  EXPECT_EQ(json_load.status, 0) << json_load.err;
  nlohmann::json summary = nlohmann::json::parse(json_load.out);
  EXPECT_EQ(summary["added"], 30);
  EXPECT_EQ(summary["with_findings"], 10);
  EXPECT_EQ(summary["unreadable"], 0);
  EXPECT_EQ(summary["rolled_back"], false);
  EXPECT_EQ(summary["status"], 0);

  TestDatabase db = fresh("fleet");
  ASSERT_EQ(run_ktq({"collect", db.target, (set / "r00.KTQ").string()}).status, 0);
  execute(db, sqlite()
                  ? "CREATE TRIGGER full_disk BEFORE INSERT ON records WHEN NEW.path LIKE "
                    "'%r25.KTQ' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
                  : "CREATE FUNCTION full_disk() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                    "NEW.path LIKE '%r25.KTQ' THEN RAISE EXCEPTION 'database or disk is full'; "
                    "END IF; RETURN NEW; END $$; CREATE TRIGGER full_disk BEFORE INSERT ON "
                    "records FOR EACH ROW EXECUTE FUNCTION full_disk();");
  struct Case {
    std::vector<std::string> options;
    bool json;
  };
  for (const Case& c : {Case{{}, false}, Case{{"--json"}, true}}) {
    std::vector<std::string> args = {"collect", "--transaction-size", "10"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(db.target);
    args.push_back(set.string());
    Outcome run = run_ktq(args);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("database or disk is full"), std::string::npos) << run.err;
    // r00 was there before; with it r01 to r19 were committed in two
    // transactions of ten, by the first case or already by then; r20 to r24
    // were rolled back.
    EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "20");
    if (c.json) {
      nlohmann::json counts = nlohmann::json::parse(run.out);
      EXPECT_EQ(counts["added"], 0);
      EXPECT_EQ(counts["unchanged"], 20);
      EXPECT_EQ(counts["rolled_back"], true);
      EXPECT_EQ(counts["status"], 3);
    } else {
      EXPECT_NE(run.out.find(
                    ": 19 added, 0 replaced, 1 unchanged (7 with findings), 0 unreadable; the last "
                    "transaction was rolled back"),
                std::string::npos)
          << run.out;
    }
  }
  expect_intact(db);
}

// A database of another schema or program, or a file that is no database,
// is refused and left exactly as it was.
TEST_F(KtqTest, CollectRefusesAForeignDatabase) {
  const std::string ours_unmarked =
      std::string(ktq::kCollectSchemaVersion1) + "PRAGMA user_version = 1;";
  const std::string marker = "PRAGMA application_id = " + std::to_string(ktq::kApplicationId) + ";";
  const std::pair<std::string, const char*> cases[] = {
      {"CREATE TABLE t(x); PRAGMA user_version = 7", "schema version 7"},
      {"CREATE TABLE t(x)", "tables of another program"},
      // Our table names and index name, but another program's tables and a
      // trigger that would run on every row.
      {"CREATE TABLE records(path TEXT PRIMARY KEY, note TEXT); CREATE TABLE findings(path, seq, "
       "code, message);"
       "CREATE TRIGGER records_by_os AFTER INSERT ON records BEGIN DELETE FROM findings; END;"
       "INSERT INTO records VALUES ('/kept', 'their row')",
       "tables of another program"},
      {"PRAGMA application_id = 42; CREATE TABLE records(x)",
       "belongs to another program (application_id 0x0000002A)"},
      {"PRAGMA application_id = 42", "belongs to another program"},
      // Our exact schema from an earlier release, with something added.
      {ours_unmarked + "CREATE TRIGGER t AFTER INSERT ON records BEGIN DELETE FROM findings; END;",
       "schema is not exactly ktq's"},
      {ours_unmarked + "PRAGMA user_version = 2",
       "no ktq application_id and holds schema version 2"},
      {marker + "PRAGMA user_version = 7", "schema version 7, newer than the 4 this ktq knows"},
      {marker + "PRAGMA user_version = -1", "schema version -1, not 4"},
  };
  write_file(root_ / "a.KTQ", record_with("x"));
  for (const auto& [sql, reason] : cases) {
    SCOPED_TRACE(reason);
    fs::path db = root_ / "other.db";
    fs::remove(db);
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    std::string before = ktq_test::read_file(db);
    Outcome run = run_ktq({"collect", db.string(), (root_ / "a.KTQ").string()});
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
    EXPECT_EQ(ktq_test::read_file(db), before);
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  }
  // A record given as the database by mistake.
  std::string record = ktq_test::read_file(root_ / "a.KTQ");
  Outcome mistaken = run_ktq({"collect", (root_ / "a.KTQ").string(), root_.string()});
  EXPECT_EQ(mistaken.status, 3);
  EXPECT_EQ(mistaken.err.rfind("ktq: cannot use the database ", 0), 0u) << mistaken.err;
  EXPECT_EQ(ktq_test::read_file(root_ / "a.KTQ"), record);
}

// A database collect made carries its marker; one an earlier release made,
// exactly its schema but no marker, is taken as it is, rows and all, and
// marked; with the marker, objects an operator added are no obstacle.
TEST_F(KtqTest, CollectKnowsItsOwnDatabases) {
  write_file(root_ / "a.KTQ", record_with("x"));
  const std::string a = (root_ / "a.KTQ").string();
  const std::string application_id = std::to_string(ktq::kApplicationId);

  fs::path fresh = root_ / "fresh.db";
  ASSERT_EQ(run_ktq({"collect", fresh.string(), a}).status, 0);
  EXPECT_EQ(one(fresh, "PRAGMA application_id"), application_id);
  EXPECT_EQ(one(fresh, "PRAGMA user_version"), "4");
  // A new database gets its indexes after its first load, and a run killed
  // before them leaves them to the next.
  const std::string indexes =
      "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name";
  const std::vector<std::string> all = {"findings_by_code", "records_by_os",
                                        "records_by_site_time"};
  EXPECT_EQ(query(fresh, indexes), all);
  sqlite3* dropping = nullptr;
  ASSERT_EQ(sqlite3_open(fresh.c_str(), &dropping), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(dropping, "DROP INDEX records_by_os; DROP INDEX records_by_site_time;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(dropping);
  ASSERT_EQ(run_ktq({"collect", fresh.string(), a}).status, 0);
  EXPECT_EQ(query(fresh, indexes), all);

  fs::path earlier = root_ / "earlier.db";
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(earlier.c_str(), &handle), SQLITE_OK);
  std::string made = std::string(ktq::kCollectSchemaVersion1) +
                     "PRAGMA user_version = 1;"
                     "INSERT INTO records (path, size, mtime_ns, mtime, ok, codes) "
                     "VALUES ('/gone/old.KTQ', 1, 0, '1970-01-01T00:00:00Z', 1, '');";
  ASSERT_EQ(sqlite3_exec(handle, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  Outcome marked = run_ktq({"collect", earlier.string(), a});
  EXPECT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(one(earlier, "PRAGMA application_id"), application_id);
  EXPECT_EQ(query(earlier, "SELECT path FROM records ORDER BY path"),
            (std::vector<std::string>{"/gone/old.KTQ", a}));

  ASSERT_EQ(sqlite3_open(earlier.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(handle, "CREATE VIEW failed AS SELECT path FROM records WHERE ok = 0; ANALYZE;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(handle);
  write_file(root_ / "b.KTQ", record_with("y"));
  Outcome again = run_ktq({"collect", earlier.string(), (root_ / "b.KTQ").string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(one(earlier, "SELECT count(*) FROM records"), "3");
}

// A database of schema version 1, marked or from a release that set no
// marker, or of version 2, becomes version 4 on the next run with every row,
// finding and run kept, under the site of that run; a version newer than
// this ktq knows is refused untouched.
TEST_F(KtqTest, CollectMigratesEarlierVersionsAndRefusesNewer) {
  write_file(root_ / "a.KTQ", record_with("x"));
  const std::string a = (root_ / "a.KTQ").string();
  const std::string marker = "PRAGMA application_id = " + std::to_string(ktq::kApplicationId) + ";";
  const std::string old_rows =
      "INSERT INTO records (path, size, mtime_ns, mtime, ok, codes, date, utc) "
      "VALUES ('/gone/old.KTQ', 1, 0, '1970-01-01T00:00:00Z', 0, 'empty', 'd', 'u');"
      "INSERT INTO findings (path, seq, code, message) VALUES ('/gone/old.KTQ', 0, 'empty', 'empty "
      "file');";
  // Version 2 as its release left a database of version 1 that it migrated,
  // with one run.
  const std::string version2 =
      "ALTER TABLE records ADD COLUMN first_seen TEXT; ALTER TABLE records ADD COLUMN last_seen "
      "TEXT; ALTER TABLE records RENAME COLUMN utc TO date_at_offset_utc;"
      "CREATE TABLE collect_runs (run INTEGER PRIMARY KEY, started TEXT NOT NULL, finished TEXT "
      "NOT NULL, added INTEGER NOT NULL, replaced INTEGER NOT NULL, unchanged INTEGER NOT NULL, "
      "with_findings INTEGER NOT NULL, unreadable INTEGER NOT NULL, pruned INTEGER NOT NULL, "
      "rolled_back INTEGER NOT NULL, status INTEGER NOT NULL);"
      "INSERT INTO collect_runs VALUES (7, 's', 'f', 1, 0, 0, 1, 0, 0, 0, 0);"
      "PRAGMA user_version = 2;" +
      marker;
  struct Case {
    const char* name;
    std::string made;
    size_t runs_before;
  };
  const Case cases[] = {
      {"marked version 1",
       std::string(ktq::kCollectSchemaVersion1) + "PRAGMA user_version = 1;" + old_rows + marker,
       0},
      {"unmarked version 1",
       std::string(ktq::kCollectSchemaVersion1) + "PRAGMA user_version = 1;" + old_rows, 0},
      {"version 2", std::string(ktq::kCollectSchemaVersion1) + old_rows + version2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path db = root_ / (std::string(c.name) + ".db");
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, c.made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    size_t before = query(db, "SELECT path FROM records").size() +
                    query(db, "SELECT path FROM findings").size();

    Outcome migrated = run_ktq({"collect", "--site", "here", db.string(), a});
    EXPECT_EQ(migrated.status, 0) << migrated.err;
    EXPECT_EQ(one(db, "PRAGMA user_version"), "4");
    EXPECT_EQ(one(db, "PRAGMA application_id"), std::to_string(ktq::kApplicationId));
    EXPECT_EQ(one(db,
                  "SELECT site, path, ok, codes, date, date_at_offset_utc, first_seen, last_seen "
                  "FROM records WHERE path = '/gone/old.KTQ'"),
              "here|/gone/old.KTQ|0|empty|d|u|NULL|NULL");
    EXPECT_EQ(query(db, "SELECT * FROM findings WHERE path = '/gone/old.KTQ'"),
              (std::vector<std::string>{"here|/gone/old.KTQ|0|empty|empty file"}));
    EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "2");
    EXPECT_EQ(query(db, "SELECT site, count(*) FROM collect_runs GROUP BY site"),
              (std::vector<std::string>{"here|" + std::to_string(c.runs_before + 1)}));
    if (c.runs_before > 0) {
      EXPECT_EQ(one(db, "SELECT run, started, added FROM collect_runs ORDER BY run LIMIT 1"),
                "7|s|1");
    }
    EXPECT_EQ(all_rows(db).size(), before + 1);
    EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(one(db, "PRAGMA foreign_key_check"), "(0 rows)");
    // The migrated database is now exactly what a new one is.
    Outcome again = run_ktq({"collect", "--site", "here", db.string(), a});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("0 added, 0 replaced, 1 unchanged"), std::string::npos) << again.out;
  }

  fs::path newer = root_ / "newer.db";
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(newer.c_str(), &handle), SQLITE_OK);
  std::string made = std::string(ktq::kCollectSchema) + "PRAGMA user_version = 5;" + marker;
  ASSERT_EQ(sqlite3_exec(handle, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  Outcome refused = run_ktq({"collect", newer.string(), a});
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("schema version 5, newer than the 4 this ktq knows: use a newer ktq"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(one(newer, "SELECT count(*) FROM records"), "0");
  EXPECT_EQ(one(newer, "PRAGMA user_version"), "5");
}

// Findings left without their file's row (by a hand, or a database that an
// earlier release filled) give way to the file's own once it is stored
// again: first in its transaction, after an unchanged file or after a new one.
TEST_F(KtqTest, CollectReplacesFindingsLeftWithoutTheirRow) {
  std::string damaged = record_with("answer");
  damaged[damaged.find("{0F1E") + 1] ^= 0x01;
  write_file(root_ / "c.KTQ", damaged);
  write_file(root_ / "a.KTQ", record_with("kept answer"));
  write_file(root_ / "b.KTQ", record_with("new answer"));
  auto path_of = [this](const char* name) {
    return fs::absolute(root_ / name).lexically_normal().string();
  };
  std::string a = path_of("a.KTQ"), b = path_of("b.KTQ"), c = path_of("c.KTQ");
  struct Case {
    std::vector<std::string> files;
    const char* counts;
  };
  const Case cases[] = {{{c}, "1 added, 0 replaced, 0 unchanged"},
                        {{a, c}, "1 added, 0 replaced, 1 unchanged"},
                        {{b, c}, "2 added, 0 replaced, 0 unchanged"}};
  nlohmann::json inspected = nlohmann::json::parse(run_ktq({"inspect", "--json", c}).out);
  std::vector<std::string> expected;
  for (const auto& finding : inspected["findings"])
    expected.push_back(finding["code"].get<std::string>() + "|" +
                       finding["message"].get<std::string>());
  ASSERT_FALSE(expected.empty());
  for (const Case& each : cases) {
    SCOPED_TRACE(each.counts);
    fs::path db = root_ / "lone.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    ASSERT_EQ(run_ktq({"collect", "--site", "s", db.string(), a, c}).status, 0);
    std::string leave_findings = "DELETE FROM records WHERE path = '" + c + "';";
    leave_findings += " UPDATE findings SET message = 'left behind';";
    leave_findings += " INSERT INTO findings VALUES ('s', '" + c + "', 7, 'stale', 'left behind')";
    execute(sqlite_file(db), leave_findings);
    std::vector<std::string> args = {"collect", "--site", "s", db.string()};
    args.insert(args.end(), each.files.begin(), each.files.end());
    Outcome again = run_ktq(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(each.counts), std::string::npos) << again.out;
    EXPECT_EQ(query(db, "SELECT code, message FROM findings ORDER BY path, seq"), expected);
  }
}

// A trigger of the operator's on records runs for the rows collect writes,
// and only for those: not for a file found unchanged.
TEST_F(KtqTest, CollectRunsInsertTriggersOnlyForRowsItWrites) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  for (const char* name : {"a.KTQ", "b.KTQ"}) write_file(set / name, record_with(name));
  fs::path db = root_ / "triggered.db";
  ASSERT_EQ(run_ktq({"collect", db.string(), (set / "a.KTQ").string()}).status, 0);
  execute(sqlite_file(db),
          "CREATE TABLE inserts (path TEXT); CREATE TRIGGER noted BEFORE INSERT ON records BEGIN "
          "INSERT INTO inserts VALUES (NEW.path); END;");
  for (int run = 0; run < 2; ++run) {
    Outcome load = run_ktq({"collect", db.string(), set.string()});
    EXPECT_EQ(load.status, 0) << load.err;
  }
  EXPECT_EQ(query(db, "SELECT path FROM inserts"),
            std::vector<std::string>{fs::absolute(set / "b.KTQ").lexically_normal().string()});
}

// Rows say when their file was first and last found; --prune removes the
// rows of files gone from the directories given, and only those; each run
// leaves its counts in collect_runs.
// Waits until files written now are older than the change a run trusts.
void let_changes_settle() {
  std::this_thread::sleep_for(std::chrono::nanoseconds(ktq::kSettledAfterNs) +
                              std::chrono::milliseconds(200));
}

// A file whose device, inode, size and both times are as its row holds them
// is not read: its row keeps a file_md5 spoilt in the database, where a file
// that is read gets its true one back (and counts as replaced). Any field
// that differs, in the row or on disk, has the file read; --verify reads
// every file; and a file changed just before a run gets no identity.
TEST_P(CollectTest, LeavesUnreadTheFilesItsRowsShowUnchanged) {
  fs::path set = root_ / "set";
  TestDatabase db = fresh("fleet");
  fs::create_directory(set);
  struct Case {
    const char* name;
    const char* row_change;                      // SQL assignments to the row, or ""
    std::function<void(const fs::path&)> touch;  // what happens to the file, or nothing
    bool read;
  };
  auto copied_over = [](const fs::path& path) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    fs::copy_file(path, path.string() + ".new");
    fs::rename(path.string() + ".new", path);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const Case cases[] = {
      {"unchanged", "", nullptr, false},
      {"size in the row", "size = size + 1", nullptr, true},
      {"mtime in the row", "mtime_ns = mtime_ns + 1", nullptr, true},
      {"ctime in the row", "ctime_ns = ctime_ns + 1", nullptr, true},
      {"inode in the row", "inode = inode + 1", nullptr, true},
      {"device in the row", "device = device + 1", nullptr, true},
      {"no identity in the row", "device = NULL, inode = NULL, ctime_ns = NULL", nullptr, true},
      {"mode changed (its ctime)", "",
       [](const fs::path& path) { fs::permissions(path, fs::perms::owner_read); }, true},
      {"replaced by a copy, times restored (its inode)", "", copied_over, true},
  };
  std::vector<fs::path> paths;
  for (size_t n = 0; n < std::size(cases); ++n) {
    paths.push_back(set / ("r" + std::to_string(n) + ".KTQ"));
    write_file(paths.back(), record_with(cases[n].name));
  }
  let_changes_settle();
  ASSERT_EQ(run_ktq({"collect", "--site", "s", db.target, set.string()}).status, 0);
  ASSERT_EQ(one(db,
                "SELECT count(*) FROM records WHERE device IS NOT NULL AND inode IS NOT "
                "NULL AND ctime_ns IS NOT NULL"),
            std::to_string(std::size(cases)));
  const std::string true_md5 = "SELECT path, file_md5 FROM records ORDER BY path";
  std::vector<std::string> stored = query(db, true_md5);
  execute(db, "UPDATE records SET file_md5 = 'spoilt'");
  size_t read = 0;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    if (*c.row_change != '\0')
      execute(db, std::string("UPDATE records SET ") + c.row_change + " WHERE path = '" +
                      paths[n].string() + "'");
    if (c.touch) c.touch(paths[n]);
    read += c.read;
  }
  let_changes_settle();
  Outcome rerun = run_ktq({"collect", "--json", "--site", "s", db.target, set.string()});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  nlohmann::json counts = nlohmann::json::parse(rerun.out);
  EXPECT_EQ(counts["replaced"], read);
  EXPECT_EQ(counts["unchanged"], std::size(cases) - read);
  for (size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].name);
    std::string md5 =
        one(db, "SELECT file_md5 FROM records WHERE path = '" + paths[n].string() + "'");
    EXPECT_EQ(md5 != "spoilt", cases[n].read);
  }
  // Read files have their identities again: a third run reads nothing.
  Outcome third = run_ktq({"collect", "--json", "--site", "s", db.target, set.string()});
  EXPECT_EQ(nlohmann::json::parse(third.out)["unchanged"], std::size(cases)) << third.out;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE file_md5 = 'spoilt'"), "1");

  // --verify reads every file, the unchanged one too.
  Outcome verified =
      run_ktq({"collect", "--json", "--verify", "--site", "s", db.target, set.string()});
  ASSERT_EQ(verified.status, 0) << verified.err;
  counts = nlohmann::json::parse(verified.out);
  EXPECT_EQ(counts["replaced"], 1);
  EXPECT_EQ(counts["unchanged"], std::size(cases) - 1);
  EXPECT_EQ(query(db, true_md5), stored);

  // A file written just before a run is read and stored without identity,
  // so that a second change within the same clock tick cannot hide.
  write_file(paths[0], record_with("written again"));
  Outcome lately = run_ktq({"collect", "--json", "--site", "s", db.target, set.string()});
  EXPECT_EQ(nlohmann::json::parse(lately.out)["replaced"], 1) << lately.out;
  EXPECT_EQ(one(db,
                "SELECT device IS NULL AND inode IS NULL AND ctime_ns IS NULL FROM records "
                "WHERE path = '" +
                    paths[0].string() + "'"),
            sqlite() ? "1" : "t");

  // The files left unread are found all the same: --prune removes only the
  // one that is gone.
  fs::remove(paths[1]);
  Outcome pruned =
      run_ktq({"collect", "--json", "--prune", "--site", "s", db.target, set.string()});
  counts = nlohmann::json::parse(pruned.out);
  EXPECT_EQ(counts["pruned"], 1) << pruned.out;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records"), std::to_string(std::size(cases) - 1));
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE path = '" + paths[1].string() + "'"), "0");
  expect_intact(db);
}

// A file left unread keeps its findings, and counts with them; --strict
// still fails the run for it.
TEST_P(CollectTest, CountsTheFindingsOfFilesLeftUnread) {
  fs::path set = root_ / "set";
  TestDatabase db = fresh("fleet");
  fs::create_directory(set);
  write_file(set / "good.KTQ", record_with("fine"));
  write_file(set / "cut.KTQ", record_with("cut short").substr(0, 150));
  let_changes_settle();
  ASSERT_EQ(run_ktq({"collect", db.target, set.string()}).status, 0);
  std::vector<std::string> findings = query(db, "SELECT * FROM findings ORDER BY path, seq");
  Outcome strict = run_ktq({"collect", "--json", "--strict", db.target, set.string()});
  EXPECT_EQ(strict.status, 1) << strict.err;
  nlohmann::json counts = nlohmann::json::parse(strict.out);
  EXPECT_EQ(counts["unchanged"], 2);
  EXPECT_EQ(counts["with_findings"], 1);
  EXPECT_EQ(query(db, "SELECT * FROM findings ORDER BY path, seq"), findings);
}

// A database of schema version 3, in either store, gets the columns and the
// index of version 4 on the next run with every row, finding and run kept;
// its files, whose rows hold no identity yet, are read once and found
// unchanged, and are left unread from then on.
TEST_P(CollectTest, MigratesVersion3KeepingEveryRow) {
  fs::path set = root_ / "set";
  TestDatabase db = fresh("fleet");
  fs::create_directory(set);
  write_file(set / "a.KTQ", record_with("a"));
  write_file(set / "cut.KTQ", record_with("cut short").substr(0, 150));
  ASSERT_EQ(run_ktq({"collect", "--site", "s", db.target, set.string()}).status, 0);
  // Taken back to version 3 as that version made it.
  std::string back;
  for (size_t n = 0; n < ktq::kRecordColumnCount; ++n) {
    if (ktq::kRecordColumnTable[n].since == 4)
      back +=
          std::string("ALTER TABLE records DROP COLUMN ") + ktq::kRecordColumnTable[n].name + ";";
  }
  if (sqlite())
    execute(db, "DROP INDEX records_by_site_time;" + back + "PRAGMA user_version = 3;");
  else
    execute(db, "DROP INDEX ktq.records_by_site_time;" + back +
                    "UPDATE ktq.schema_version SET version = 3;");
  std::vector<std::string> rows = all_rows(db);
  std::vector<std::string> runs = query(db, "SELECT run, site, added FROM collect_runs");
  let_changes_settle();

  Outcome migrated = run_ktq({"collect", "--json", "--site", "s", db.target, set.string()});
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_EQ(nlohmann::json::parse(migrated.out)["unchanged"], 2) << migrated.out;
  EXPECT_EQ(all_rows(db), rows);
  EXPECT_EQ(query(db, "SELECT run, site, added FROM collect_runs LIMIT 1"), runs);
  EXPECT_EQ(one(db, sqlite() ? "PRAGMA user_version" : "SELECT version FROM ktq.schema_version"),
            "4");
  EXPECT_EQ(one(db, sqlite() ? "SELECT count(*) FROM sqlite_master WHERE name = "
                               "'records_by_site_time'"
                             : "SELECT count(*) FROM pg_catalog.pg_indexes WHERE indexname = "
                               "'records_by_site_time'"),
            "1");
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE ctime_ns IS NOT NULL"), "2");
  // Now exactly what a new database is: the files are left unread.
  execute(db, "UPDATE records SET file_md5 = 'spoilt'");
  Outcome again = run_ktq({"collect", "--json", "--site", "s", db.target, set.string()});
  EXPECT_EQ(nlohmann::json::parse(again.out)["unchanged"], 2) << again.out;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE file_md5 = 'spoilt'"), "2");
  expect_intact(db);
}

TEST_P(CollectTest, PrunesGoneFilesAndKeepsRuns) {
  fs::path set = root_ / "set", other = root_ / "other";
  TestDatabase db = fresh("fleet");
  fs::create_directory(set);
  fs::create_directory(other);
  for (const char* name : {"a.KTQ", "b.KTQ", "c.KTQ"}) write_file(set / name, record_with(name));
  write_file(other / "d.KTQ", record_with("d"));
  ASSERT_EQ(run_ktq({"collect", db.target, set.string(), other.string()}).status, 0);
  EXPECT_EQ(
      one(db,
          "SELECT count(*) FROM records WHERE first_seen IS NOT NULL AND last_seen = first_seen"),
      "4");
  const std::regex utc_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (const std::string& row : query(db, "SELECT first_seen, last_seen FROM records"))
    EXPECT_TRUE(std::regex_match(row, utc_time)) << row;
  // Another site's rows under the same directory are not this site's to prune.
  ASSERT_EQ(run_ktq({"collect", "--site", "elsewhere", db.target, (set / "b.KTQ").string()}).status,
            0);

  fs::remove(set / "b.KTQ");
  fs::remove(other / "d.KTQ");
  Outcome kept = run_ktq({"collect", db.target, set.string()});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE site != 'elsewhere'"), "4")
      << "rows of gone files go only with --prune";

  Outcome pruned = run_ktq({"collect", "--prune", db.target, set.string()});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_NE(
      pruned.out.find("0 added, 0 replaced, 2 unchanged (0 with findings), 0 unreadable, 1 pruned"),
      std::string::npos)
      << pruned.out;
  // d is gone too, but from a directory this run was not given.
  EXPECT_EQ(query(db, "SELECT path FROM records WHERE site != 'elsewhere' ORDER BY path"),
            (std::vector<std::string>{(other / "d.KTQ").string(), (set / "a.KTQ").string(),
                                      (set / "c.KTQ").string()}));
  EXPECT_EQ(query(db, "SELECT path FROM records WHERE site = 'elsewhere'"),
            std::vector<std::string>{(set / "b.KTQ").string()});
  EXPECT_EQ(one(db, "SELECT count(*) FROM findings WHERE path NOT IN (SELECT path FROM records)"),
            "0");

  // A run that could not read everything prunes nothing.
  fs::remove(set / "c.KTQ");
  Outcome blind =
      run_ktq({"collect", "--prune", db.target, set.string(), (root_ / "missing.KTQ").string()});
  EXPECT_EQ(blind.status, 3);
  EXPECT_NE(blind.err.find("ktq: --prune removed nothing: some inputs could not be read"),
            std::string::npos)
      << blind.err;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE site != 'elsewhere'"), "3");

  EXPECT_EQ(query(db,
                  "SELECT run, CASE WHEN site = 'elsewhere' THEN 1 ELSE 0 END, added, unchanged, "
                  "unreadable, pruned, rolled_back, "
                  "status FROM collect_runs ORDER BY run"),
            (std::vector<std::string>{"1|0|4|0|0|0|0|0", "2|1|1|0|0|0|0|0", "3|0|0|2|0|0|0|0",
                                      "4|0|0|2|0|1|0|0", "5|0|0|1|1|0|0|3"}));
}

// Records whose fields run to megabytes are stored on a budget smaller
// than any of them, on several threads: each is read alone and stored, and
// an ID longer than the library writes is kept to its start, cut and with
// its finding, rather than whole.
TEST_P(CollectTest, StoresRecordsLargerThanTheMemoryBudget) {
  fs::path set = root_ / "set";
  TestDatabase db = fresh("fleet");
  fs::create_directory(set);
  ktq_test::RecordPieces long_id;
  long_id.id = "<ID>" + std::string(size_t{3} << 20, 'i') + "</ID>";
  write_file(set / "id.KTQ", ktq_test::build_record(long_id));
  for (int n = 0; n < 6; ++n)
    write_file(set / ("p" + std::to_string(n) + ".KTQ"),
               record_with(std::string(size_t{1} << 20, static_cast<char>('a' + n))));
  Outcome load = run_ktq({"collect", "--memory", "1", "--jobs", "4", db.target, set.string()});
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE length(payload) = 1048576"), "6");
  EXPECT_EQ(one(db, "SELECT length(id), id_cut, ok, codes FROM records WHERE path LIKE '%/id.KTQ'"),
            std::to_string(ktq::kMaxIdBytes) + "|1|0|long_id");
  EXPECT_EQ(one(db, "SELECT count(*) FROM findings WHERE code = 'long_id'"), "1");
  expect_intact(db);
}

// A list of paths that, when a walk first reads it, calls `on_read` and
// then ends: the moment at which a walk has found everything else.
class ListThatWaits : public std::streambuf {
 public:
  explicit ListThatWaits(std::function<void()> on_read) : on_read_(std::move(on_read)) {}

 protected:
  int underflow() override {
    if (on_read_) std::exchange(on_read_, nullptr)();
    return traits_type::eof();
  }

 private:
  std::function<void()> on_read_;
};

// A collector that prunes while another stores new files under the same
// directory removes no row of a file that exists: the other's files, stored
// after this run's walk and before its prune, keep their rows.
TEST_P(CollectTest, PruneKeepsFilesAnotherCollectorStoredMeanwhile) {
  fs::path set = root_ / "set";
  TestDatabase db = fresh("fleet");
  fs::create_directory(set);
  write_file(set / "old.KTQ", record_with("old"));
  write_file(set / "gone.KTQ", record_with("gone"));
  ASSERT_EQ(run_ktq({"collect", "--site", "lab", db.target, set.string()}).status, 0);
  fs::remove(set / "gone.KTQ");

  // Once the pruning run's walk has found old.KTQ, another collector of the
  // site stores new files there.
  ListThatWaits list([&] {
    for (int n = 0; n < 20; ++n)
      write_file(set / ("new" + std::to_string(n) + ".KTQ"), record_with(std::to_string(n)));
    Outcome other = run_ktq({"collect", "--site", "lab", db.target, set.string()});
    EXPECT_EQ(other.status, 0) << other.err;
  });
  std::istream standard_input(&list);
  ktq::InputOptions inputs;
  inputs.paths = {set.string(), "-"};
  ktq::InputWalk walk(inputs, standard_input);
  ktq::CollectOptions options;
  options.database = db.target;
  options.site = "lab";
  options.prune = true;
  options.prune_roots = {set.string()};
  std::ostringstream out, err;
  EXPECT_EQ(ktq::collect_records(walk, options, out, err), 0) << err.str();

  EXPECT_NE(out.str().find("0 added, 0 replaced, 1 unchanged (0 with findings), 0 unreadable, 1 "
                           "pruned"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE path LIKE '%/new%.KTQ'"), "20");
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE path LIKE '%/gone.KTQ'"), "0");
  EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "21");
  expect_intact(db);
}

// The database says the same as inspect of a record written under daylight
// time: the Date as written, the Date less its offset under its true name,
// and the file's modification time in real UTC.
TEST_P(CollectTest, NamesTheTimeFieldsForWhatTheyAre) {
  ktq_test::RecordPieces summer;
  summer.date_text = "2025-07-01T12:00:00+01:00";
  fs::path path = root_ / "summer.KTQ";
  TestDatabase db = fresh("fleet");
  write_file(path, ktq_test::build_record(summer));
  set_mtime(path, 1'751'364'000);  // 2025-07-01T10:00:00Z
  ASSERT_EQ(run_ktq({"collect", db.target, path.string()}).status, 0);
  EXPECT_EQ(one(db, "SELECT date, date_at_offset_utc, utc_offset_minutes, mtime FROM records"),
            "2025-07-01T12:00:00+01:00|2025-07-01T11:00:00Z|60|2025-07-01T10:00:00Z");
  if (sqlite()) {
    EXPECT_EQ(one(db, "SELECT count(*) FROM pragma_table_info('records') WHERE name = 'utc'"), "0");
    std::string schema = one(db, "SELECT sql FROM sqlite_master WHERE name = 'records'");
    EXPECT_NE(schema.find("UTC unless daylight time was in force"), std::string::npos) << schema;
  } else {
    EXPECT_EQ(one(db,
                  "SELECT count(*) FROM information_schema.columns WHERE table_name = 'records' "
                  "AND column_name = 'utc'"),
              "0");
    EXPECT_EQ(one(db,
                  "SELECT data_type FROM information_schema.columns WHERE table_name = 'records' "
                  "AND column_name = 'mtime'"),
              "timestamp with time zone");
  }
}

// The file's time as YYYY-MM-DDTHH:MM:SSZ, as the system reports it.
std::string file_time_text(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  struct tm utc {};
  char text[64] = {};
  if (gmtime_r(&info.st_mtim.tv_sec, &utc) != nullptr)
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// File times past 2262, which int64 cannot count in nanoseconds, keep their
// date in inspect's output and in the database, and mtime_ns holds the
// largest count. (ext4 keeps times up to 2446; a later one is stored as that.)
TEST_P(CollectTest, KeepsFileTimesPast2262) {
  TestDatabase db = fresh("far");
  const struct {
    const char* name;
    const char* touched;
  } cases[] = {{"a2300.KTQ", "2300-01-01 00:00:00Z"}, {"b9999.KTQ", "9999-12-31 00:00:00Z"}};
  for (const auto& c : cases) {
    fs::path path = root_ / c.name;
    write_file(path, ktq_test::build_record(ktq_test::RecordPieces()));
    std::string touch = "touch -d '" + std::string(c.touched) + "' '" + path.string() + "'";
    ASSERT_EQ(std::system(touch.c_str()), 0) << touch;
  }
  EXPECT_EQ(file_time_text(root_ / "a2300.KTQ"), "2300-01-01T00:00:00Z");
  for (const auto& c : cases) {
    fs::path path = root_ / c.name;
    std::string expected = file_time_text(path);
    Outcome run = run_ktq({"inspect", "--json", path.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["mtime"], expected) << c.touched;
  }
  ASSERT_EQ(run_ktq({"collect", db.target, root_.string()}).status, 0);
  EXPECT_EQ(
      query(db, "SELECT mtime, mtime_ns FROM records ORDER BY path"),
      (std::vector<std::string>{"2300-01-01T00:00:00Z|9223372036854775807",
                                file_time_text(root_ / "b9999.KTQ") + "|9223372036854775807"}));
  // A second run finds both unchanged.
  ASSERT_EQ(run_ktq({"collect", db.target, root_.string()}).status, 0);
  EXPECT_EQ(one(db, "SELECT added, replaced, unchanged FROM collect_runs WHERE run = 2"), "0|0|2");
}

// A wrapper that runs ktq with its clock standing at `time` (UTC), and the files'
// times as they are. libfaketime is preloaded, which AddressSanitizer allows
// only when told to.
std::vector<std::string> faked_clock(const std::string& time) {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (options != nullptr && *options != '\0') asan += ":" + std::string(options);
  return {"env", "TZ=UTC", "NO_FAKE_STAT=1", asan, "faketime", "-f", time};
}

// A run whose clock was set back, before the run that first stored a file,
// leaves that file's last_seen at its first_seen, whether the file is
// unchanged or changed.
TEST_P(CollectTest, LastSeenNeverPrecedesFirstSeenWhenTheClockGoesBack) {
  TestDatabase db = fresh("clock");
  fs::path set = root_ / "set";
  fs::create_directories(set);
  write_file(set / "same.KTQ", record_with("same"));
  write_file(set / "changed.KTQ", record_with("before"));
  const std::vector<std::string> in_2030 = faked_clock("2030-06-01 12:00:00");
  const std::vector<std::string> in_2020 = faked_clock("2020-06-01 12:00:00");
  ASSERT_EQ(run_ktq_under(in_2030, {"collect", db.target, set.string()}).status, 0);
  write_file(set / "changed.KTQ", record_with("after, and longer"));
  Outcome back = run_ktq_under(in_2020, {"collect", "--json", db.target, set.string()});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(nlohmann::json::parse(back.out)["replaced"], 1) << back.out;
  EXPECT_EQ(query(db, "SELECT path, first_seen, last_seen FROM records ORDER BY path"),
            (std::vector<std::string>{
                (set / "changed.KTQ").string() + "|2030-06-01T12:00:00Z|2030-06-01T12:00:00Z",
                (set / "same.KTQ").string() + "|2030-06-01T12:00:00Z|2030-06-01T12:00:00Z"}));
  EXPECT_EQ(query(db, "SELECT started FROM collect_runs ORDER BY run"),
            (std::vector<std::string>{"2030-06-01T12:00:00Z", "2020-06-01T12:00:00Z"}));
  // A later clock moves last_seen on again.
  const std::vector<std::string> in_2031 = faked_clock("2031-01-01 00:00:00");
  ASSERT_EQ(run_ktq_under(in_2031, {"collect", db.target, set.string()}).status, 0);
  EXPECT_EQ(query(db, "SELECT DISTINCT first_seen, last_seen FROM records"),
            (std::vector<std::string>{"2030-06-01T12:00:00Z|2031-01-01T00:00:00Z"}));
}

// Loads killed at random moments leave a consistent database each time, and
// a final run ends with the rows of a clean load.
TEST_P(CollectTest, SurvivesBeingKilled) {
  fs::path set = root_ / "many";
  fs::create_directory(set);
  for (int n = 0; n < 3000; ++n) {
    std::string record = record_with("answer " + std::to_string(n));
    if (n % 11 == 5) record.resize(record.size() - 30);
    write_file(set / ("r" + std::to_string(n) + ".KTQ"), record);
  }
  const std::vector<std::string> base = {"--quiet", "--transaction-size", "97", "--jobs", "2"};
  auto collect_args = [&](const TestDatabase& db) {
    std::vector<std::string> args = {"collect"};
    args.insert(args.end(), base.begin(), base.end());
    args.push_back(db.target);
    args.push_back(set.string());
    return args;
  };
  TestDatabase clean = fresh("clean");
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_ktq(collect_args(clean)).status, 0);
  auto clean_load = std::chrono::steady_clock::now() - started;
  std::vector<std::string> expected = all_rows(clean);
  ASSERT_EQ(query(clean, "SELECT path FROM records").size(), 3000u);

  std::random_device seed_source;
  unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto longest = std::chrono::duration_cast<std::chrono::microseconds>(clean_load);
  std::uniform_int_distribution<int64_t> delay(0, longest.count());
  // Each round starts a fresh database, kills two loads into it in turn and
  // then lets a third finish.
  for (int round = 0; round < 5; ++round) {
    TestDatabase killed = fresh("killed" + std::to_string(round));
    size_t rows_before = 0;
    for (int kill_number = 0; kill_number < 2; ++kill_number) {
      SCOPED_TRACE("round " + std::to_string(round) + ", kill " + std::to_string(kill_number));
      pid_t pid = start_ktq(collect_args(killed));
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      // Killed before it made the file, or before its tables were committed:
      // nothing was committed yet, which is what the database then holds.
      std::string tables =
          sqlite() ? "SELECT count(*) FROM sqlite_master WHERE name = 'records'"
                   : "SELECT count(*) FROM information_schema.tables WHERE table_name = 'records'";
      if (sqlite() && !fs::exists(killed.target)) continue;
      // A load killed while it set the file up leaves a log that only a
      // writer may replay, as the next collector does; a reader cannot.
      if (sqlite()) ktq_test::sql_execute(killed.target, "SELECT count(*) FROM sqlite_master");
      if (one(killed, tables) != "1") continue;
      size_t rows = query(killed, "SELECT path FROM records").size();
      EXPECT_GE(rows, rows_before) << "a kill lost committed rows";
      EXPECT_TRUE(rows % 97 == 0 || rows == 3000) << rows << ": a transaction committed in part";
      rows_before = rows;
      expect_intact(killed);
    }
    Outcome rerun = run_ktq(collect_args(killed));
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    expect_intact(killed);
    EXPECT_EQ(all_rows(killed), expected);
  }
}

// Collectors started at once on overlapping trees store what the same
// collectors run one after another store; each file is added by exactly one
// of them, and every file of each one's trees is counted once.
TEST_P(CollectTest, CollectorsAtOnceGiveTheRowsOfCollectorsInTurn) {
  constexpr int kFolders = 4, kPerFolder = 400;
  fs::path set = root_ / "set";
  for (int folder = 0; folder < kFolders; ++folder) {
    fs::create_directories(set / std::to_string(folder));
    for (int n = 0; n < kPerFolder; ++n) {
      std::string record = record_with("answer " + std::to_string(folder * kPerFolder + n));
      if (n % 7 == 3) record.resize(record.size() - 25);
      write_file(set / std::to_string(folder) / ("r" + std::to_string(n) + ".KTQ"), record);
    }
  }
  // Collector k reads folders k and k + 1: every folder by two collectors.
  auto args_of = [&](int k, const TestDatabase& db) {
    return std::vector<std::string>{"collect",
                                    "--json",
                                    "--quiet",
                                    "--transaction-size",
                                    "50",
                                    "--jobs",
                                    "2",
                                    db.target,
                                    (set / std::to_string(k)).string(),
                                    (set / std::to_string((k + 1) % kFolders)).string()};
  };
  TestDatabase in_turn = fresh("in_turn"), at_once = fresh("at_once");
  for (int k = 0; k < kFolders; ++k) ASSERT_EQ(run_ktq(args_of(k, in_turn)).status, 0);

  std::vector<pid_t> runs;
  runs.reserve(kFolders);
  auto out_of = [&](int k) { return root_ / ("out" + std::to_string(k)); };
  auto err_of = [&](int k) { return root_ / ("err" + std::to_string(k)); };
  for (int k = 0; k < kFolders; ++k)
    runs.push_back(start_ktq_writing(args_of(k, at_once), out_of(k), err_of(k)));
  size_t added = 0, seen = 0;
  for (int k = 0; k < kFolders; ++k) {
    Outcome outcome = finish_ktq(runs[k], out_of(k), err_of(k));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    nlohmann::json counts = nlohmann::json::parse(outcome.out);
    added += counts["added"].get<size_t>();
    seen += counts["added"].get<size_t>() + counts["replaced"].get<size_t>() +
            counts["unchanged"].get<size_t>();
    EXPECT_EQ(counts["replaced"], 0) << "no file changed";
  }
  EXPECT_EQ(added, size_t{kFolders * kPerFolder});
  EXPECT_EQ(seen, size_t{2 * kFolders * kPerFolder});
  expect_intact(at_once);
  EXPECT_EQ(all_rows(at_once), all_rows(in_turn));
  EXPECT_EQ(one(at_once, "SELECT count(*) FROM collect_runs WHERE status = 0"),
            std::to_string(kFolders));
}

// The queries the README gives operators run on both stores and count what
// was loaded: records per day of their Date, per OS version, per site, and
// failed records by finding code.
TEST_P(CollectTest, TheReadmeQueriesRun) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  const std::pair<const char*, const char*> dates[] = {{"a", "2025-01-31T10:00:00+01:00"},
                                                       {"b", "2025-01-31T23:30:00-02:00"},
                                                       {"c", "2025-02-01T08:00:00+00:00"}};
  for (const auto& [name, date] : dates) {
    ktq_test::RecordPieces pieces;
    pieces.date_text = date;
    pieces.payload = name;
    write_file(set / (std::string(name) + ".KTQ"), ktq_test::build_record(pieces));
  }
  write_file(set / "d.KTQ", record_with("d").substr(0, 150));
  TestDatabase db = fresh("fleet");
  // The same files at two sites: a record is a site and a path.
  ASSERT_EQ(run_ktq({"collect", "--site", "lyon", db.target, set.string()}).status, 0);
  ASSERT_EQ(run_ktq({"collect", "--site", "paris", db.target, set.string()}).status, 0);

  std::string readme = ktq_test::read_file(fs::path(KTQ_SOURCE_DIR) / "README.md");
  auto readme_query = [&readme](const std::string& opening) {
    size_t start = readme.find(opening);
    size_t end = readme.find(';', start);
    EXPECT_NE(start, std::string::npos) << opening << " is no longer in the README";
    return start == std::string::npos ? std::string() : readme.substr(start, end - start);
  };
  EXPECT_EQ(query(db, readme_query("SELECT substr(date_at_offset_utc, 1, 10) AS day")),
            (std::vector<std::string>{"2025-01-31|2", "2025-02-01|4", "NULL|2"}));
  EXPECT_EQ(query(db, readme_query("SELECT os_major || '.' || os_minor")),
            (std::vector<std::string>{"10.0.19045|x64|6", "NULL|NULL|2"}));
  EXPECT_EQ(query(db, readme_query("SELECT site, count(*) AS records")),
            (std::vector<std::string>{"lyon|4|1", "paris|4|1"}));
  // The damaged record, once at each site, whatever number of findings of a
  // code it has.
  std::vector<std::string> by_code = query(db, readme_query("SELECT code, count(*) AS records"));
  EXPECT_FALSE(by_code.empty());
  for (const std::string& row : by_code) EXPECT_EQ(row.substr(row.find('|')), "|2") << row;
}

// A payload with a NUL byte is UTF-8 but no text the server holds: both
// stores keep it in payload_hex. A file whose name is not UTF-8 is keyed by
// its escaped name in both, is found unchanged on the next run, and is
// pruned once it is gone, while a name holding a backslash keeps its row.
TEST_P(CollectTest, KeepsWhatTheServerCannotHoldAsText) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  write_file(set / "nul.KTQ", record_with(std::string("before\0after", 12)));
  write_file(set / "name\xff.KTQ", record_with("a Latin-1 name"));
  write_file(set / "back\\slash.KTQ", record_with("a backslash"));
  TestDatabase db = fresh("fleet");
  Outcome run = run_ktq({"collect", db.target, set.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(one(db,
                "SELECT payload, payload_utf8, payload_hex FROM records WHERE path LIKE "
                "'%nul.KTQ'"),
            "NULL|1|6265666F7265006166746572");
  std::string stored_name = (set / "name").string() + "\\xFF.KTQ";
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE path = '" + stored_name + "'"), "1");
  EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "3");

  Outcome again = run_ktq({"collect", db.target, set.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("0 added, 0 replaced, 3 unchanged"), std::string::npos) << again.out;
  fs::remove(set / "name\xff.KTQ");
  Outcome pruned = run_ktq({"collect", "--prune", db.target, set.string()});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_NE(pruned.out.find("1 pruned"), std::string::npos) << pruned.out;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "2");
  std::string backslash_name = (set / "back").string() + "\\\\slash.KTQ";
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE path = '" + backslash_name + "'"), "1");
  expect_intact(db);
}

// Record texts as the stores keep them: a backslash doubled, NUL and bytes
// that are not UTF-8 as \xNN, every other character as it is.
TEST(CollectTargets, RecordTextsAreStoredEscaped) {
  const std::pair<std::string, const char*> texts[] = {
      {"3.2", "3.2"},
      {"a\\x00b", "a\\\\x00b"},
      {std::string("3\0.2", 4), "3\\x00.2"},
      {"\xFF{", "\\xFF{"},
      {"\xC0\x80", "\\xC0\\x80"},                    // overlong NUL
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xE2\x82", "\\xE2\\x82"},                    // cut short
      {"\x1B[31m\t\xC3\xA9", "\x1B[31m\t\xC3\xA9"},  // controls and UTF-8 stay
  };
  for (const auto& [text, stored] : texts) {
    EXPECT_EQ(ktq::stored_text(text), stored);
    EXPECT_TRUE(ktq::storable_text(ktq::stored_text(text)));
    EXPECT_EQ(ktq::original_text(ktq::stored_text(text)), text);
  }
  // A backslash that starts no escape, as in a row of an earlier ktq.
  EXPECT_EQ(ktq::original_text("C:\\dir\\x"), "C:\\dir\\x");
  EXPECT_EQ(ktq::original_text("a\\x4"), "a\\x4");
}

// Versions, IDs, Dates, Locales and OS versions that hold NUL, bytes that
// are not UTF-8 or control bytes give the same rows in both stores, on every
// run; a pruning run still removes what is gone; the report shows the
// texts escaped, the same page from both.
TEST_F(KtqTest, CollectStoresHostileTextsAlikeInBothStores) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string ktq_test::RecordPieces::*piece;
    std::string value;
  };
  const Case cases[] = {
      {"version", &ktq_test::RecordPieces::version, "<Version>3.2" + nul + "\xFF</Version>"},
      {"escape", &ktq_test::RecordPieces::version, "<Version>3.2\\x00</Version>"},
      {"date", &ktq_test::RecordPieces::date_text, "2025-01-31T10:00:00" + nul + "+01:00"},
      {"locale", &ktq_test::RecordPieces::locale,
       "<Locale>10" + nul +
           "\xFE"
           "33</Locale>"},
      {"os", &ktq_test::RecordPieces::os_version,
       "<OSVersion>W.10\x01" + nul + ".0.1.0.0.9</OSVersion>"},
      {"id", &ktq_test::RecordPieces::id, "<ID>{" + nul + "\xFF\xC0\x80\x1B[31m}</ID>"},
  };
  time_t mtime = 1'700'000'000;
  for (const Case& c : cases) {
    ktq_test::RecordPieces pieces;
    pieces.*c.piece = c.value;
    fs::path file = set / (std::string(c.name) + ".KTQ");
    write_file(file, ktq_test::build_record(pieces));
    set_mtime(file, mtime++);
  }
  TestDatabase sqlite = new_database(Store::kSqlite, root_, "hostile");
  TestDatabase server = new_database(Store::kPostgres, root_, "hostile");
  for (const TestDatabase& db : {sqlite, server}) {
    SCOPED_TRACE(ktq_test::store_name(db.store));
    Outcome run = run_ktq({"collect", "--site", "one", db.target, set.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(query(db,
                    "SELECT version, id FROM records WHERE path LIKE '%/version.KTQ' OR path "
                    "LIKE '%/escape.KTQ' OR path LIKE '%/id.KTQ' ORDER BY path"),
              (std::vector<std::string>{"3.2\\\\x00|{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
                                        "3.2|{\\x00\\xFF\\xC0\\x80\x1B[31m}",
                                        "3.2\\x00\\xFF|{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"}));
    EXPECT_EQ(one(db, "SELECT date FROM records WHERE path LIKE '%/date.KTQ'"),
              "2025-01-31T10:00:00\\x00+01:00");
    expect_rows_and_findings_agree(db);
  }
  EXPECT_EQ(all_rows(server), all_rows(sqlite));

  std::vector<std::string> pages;
  for (const TestDatabase& db : {sqlite, server}) {
    Outcome run = run_ktq({"report", db.target, "-o", "-"});
    EXPECT_EQ(run.status, 0) << run.err;
    pages.push_back(run.out.substr(std::min(run.out.size(), run.out.find("<main>"))));
  }
  EXPECT_EQ(pages[1], pages[0]);
  EXPECT_NE(pages[0].find("{\\x00\\xFF\\xC0\\x80\\x1B[31m}"), std::string::npos) << pages[0];
  EXPECT_EQ(pages[0].find_first_of(std::string("\x1B\xFF", 2) + nul), std::string::npos);

  fs::remove(set / "os.KTQ");
  for (const TestDatabase& db : {sqlite, server}) {
    SCOPED_TRACE(ktq_test::store_name(db.store));
    Outcome run =
        run_ktq({"collect", "--json", "--prune", "--site", "one", db.target, set.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"unchanged\":5"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"pruned\":1"), std::string::npos) << run.out;
  }
  EXPECT_EQ(all_rows(server), all_rows(sqlite));
}

// The same files give the same rows in both stores, cell for cell.
TEST_F(KtqTest, CollectStoresTheSameRowsInBothStores) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  for (int n = 0; n < 40; ++n) {
    // Tabs, line ends and backslashes are COPY's own escapes.
    std::string record = record_with("answer\t" + std::to_string(n) + "\\N\r\n\\.\\");
    if (n % 5 == 1) record.resize(record.size() - 40);
    if (n % 5 == 2) record[record.find("{0F1E") + 2] ^= 0x02;
    write_file(set / ("r" + std::to_string(n) + ".KTQ"), record);
  }
  TestDatabase sqlite = new_database(Store::kSqlite, root_, "fleet");
  TestDatabase server = new_database(Store::kPostgres, root_, "fleet");
  for (const TestDatabase& db : {sqlite, server})
    ASSERT_EQ(run_ktq({"collect", "--site", "one", db.target, set.string()}).status, 0);
  std::vector<std::string> rows = all_rows(sqlite);
  EXPECT_EQ(rows.size(), 40u + query(sqlite, "SELECT 1 FROM findings").size());
  EXPECT_EQ(all_rows(server), rows);
  EXPECT_EQ(query(server, "SELECT site, added, status FROM collect_runs"),
            std::vector<std::string>{"one|40|0"});
}

// A batch none of whose files the server holds yet (a new site, new files
// beyond the stored ones) is copied straight into records, without an
// UPDATE; any batch with a stored file among its paths is merged, whether
// the file is stored by an earlier run or by an earlier batch of the same
// run. The rows and counts are those of the SQLite store either way.
TEST_F(KtqTest, CollectCopiesBatchesOfNewFilesStraightIn) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  auto write_records = [&set](int from, int to, const std::string& suffix, const char* answer) {
    for (int n = from; n < to; ++n) {
      std::string record = record_with(answer + std::to_string(n));
      if (n % 4 == 1) record.resize(record.size() - 30);
      char name[32];
      std::snprintf(name, sizeof name, "r%02d%s.KTQ", n, suffix.c_str());
      write_file(set / name, record);
      set_mtime(set / name, 1'700'000'000);
    }
  };
  write_records(0, 25, "", "answer ");
  TestDatabase sqlite = new_database(Store::kSqlite, root_, "copied");
  TestDatabase server = new_database(Store::kPostgres, root_, "copied");
  for (const TestDatabase& db : {sqlite, server})
    ASSERT_EQ(run_ktq({"collect", "--site", "first", db.target, (set / "r00.KTQ").string()}).status,
              0);
  // Every UPDATE statement on records, merges' included (INSERT ... ON
  // CONFLICT DO UPDATE), leaves a row in public.updates.
  execute(server,
          "CREATE TABLE public.updates (at timestamptz); CREATE FUNCTION noted() RETURNS trigger "
          "LANGUAGE plpgsql AS $$ BEGIN INSERT INTO public.updates VALUES (now()); RETURN NULL; "
          "END $$; CREATE TRIGGER noted AFTER UPDATE ON records FOR EACH STATEMENT EXECUTE "
          "FUNCTION noted();");
  std::string list;
  for (int n : {3, 17, 3, 24, 11, 17})
    list += (set / ("r" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".KTQ")).string() +
            std::string(1, '\0');
  struct Step {
    std::vector<std::string> args;  // between the database and the paths
    std::string list;               // the paths on standard input, when not the set
    const char* counts;
    bool merged;  // some batch was merged rather than copied
    std::function<void()> before;
  };
  const Step steps[] = {
      {{"--site", "lyon"}, "", "25 added, 0 replaced, 0 unchanged", false, nullptr},
      // The same paths under another site.
      {{"--site", "oslo", "--transaction-size", "10"},
       "",
       "25 added, 0 replaced, 0 unchanged",
       false,
       nullptr},
      // Files named twice, the second time in a later batch of the same run.
      {{"--site", "paris", "--transaction-size", "2"},
       list,
       "4 added, 0 replaced, 2 unchanged",
       true,
       nullptr},
      // New files between the stored ones, and changed ones.
      {{"--site", "lyon", "--transaction-size", "10"},
       "",
       "10 added, 5 replaced, 20 unchanged",
       true,
       [&] {
         write_records(5, 15, "b", "between ");
         write_records(20, 25, "", "changed ");
       }},
      // New files past every stored one: the batches that hold stored files
      // are merged, the last, of new files only, is copied.
      {{"--site", "lyon", "--transaction-size", "10"},
       "",
       "10 added, 0 replaced, 35 unchanged",
       true,
       [&] { write_records(50, 60, "", "later "); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.counts);
    if (step.before) step.before();
    std::string updates = one(server, "SELECT count(*) FROM public.updates");
    for (const TestDatabase& db : {sqlite, server}) {
      std::vector<std::string> args = {"collect"};
      args.insert(args.end(), step.args.begin(), step.args.end());
      args.push_back(db.target);
      args.push_back(step.list.empty() ? set.string() : "-");
      if (!step.list.empty()) args.insert(args.begin() + 1, "-0");
      Outcome run = run_ktq(args, step.list);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find(step.counts), std::string::npos) << run.out;
    }
    EXPECT_EQ(one(server, "SELECT count(*) FROM public.updates") != updates, step.merged);
    EXPECT_EQ(all_rows(server), all_rows(sqlite));
    EXPECT_EQ(query(server,
                    "SELECT added, replaced, unchanged, with_findings FROM collect_runs "
                    "ORDER BY run"),
              query(sqlite,
                    "SELECT added, replaced, unchanged, with_findings FROM collect_runs "
                    "ORDER BY run"));
  }
  expect_rows_and_findings_agree(server);
}

// A batch copied straight in that fails part-way (a trigger standing in for
// a full disk) rolls back its transaction as a merged one does: the rows of
// the transactions before it stay, and the counts are theirs.
TEST_F(KtqTest, CollectRollsBackABatchCopiedStraightInThatFails) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  for (int n = 0; n < 30; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "r%02d.KTQ", n);
    std::string record = record_with("answer " + std::to_string(n));
    if (n % 3 == 0) record.resize(record.size() - 20);
    write_file(set / name, record);
  }
  TestDatabase db = new_database(Store::kPostgres, root_, "failing");
  ASSERT_EQ(run_ktq({"collect", "--site", "first", db.target, (set / "r00.KTQ").string()}).status,
            0);
  execute(db,
          "CREATE FUNCTION full_disk() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.path "
          "LIKE '%r25.KTQ' THEN RAISE EXCEPTION 'database or disk is full'; END IF; RETURN NEW; "
          "END $$; CREATE TRIGGER full_disk BEFORE INSERT ON records FOR EACH ROW EXECUTE "
          "FUNCTION full_disk();");
  Outcome run = run_ktq(
      {"collect", "--json", "--site", "lyon", "--transaction-size", "10", db.target, set.string()});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("database or disk is full"), std::string::npos) << run.err;
  nlohmann::json counts = nlohmann::json::parse(run.out);
  EXPECT_EQ(counts["added"], 20);
  EXPECT_EQ(counts["with_findings"], 7);
  EXPECT_EQ(counts["rolled_back"], true);
  EXPECT_EQ(one(db, "SELECT count(*), max(path) LIKE '%r19.KTQ' FROM records WHERE site = 'lyon'"),
            "20|t");
  EXPECT_EQ(one(db, "SELECT count(DISTINCT path) FROM findings WHERE site = 'lyon'"), "7");
  EXPECT_EQ(one(db,
                "SELECT count(*) FROM findings f WHERE site = 'lyon' AND NOT EXISTS (SELECT "
                "1 FROM records r WHERE r.site = f.site AND r.path = f.path)"),
            "0");
  EXPECT_EQ(one(db, "SELECT added, rolled_back, status FROM collect_runs WHERE site = 'lyon'"),
            "20|1|3");
}

// A trigger of the operator's that skips a row on its way into records
// leaves it out of the counts too, in a fresh load as in a merge.
TEST_F(KtqTest, CollectCountsOnlyTheRowsTheServerTook) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  for (const char* name : {"a.KTQ", "b.KTQ", "skipped.KTQ"})
    write_file(set / name, record_with(name));
  TestDatabase db = new_database(Store::kPostgres, root_, "skipping");
  ASSERT_EQ(run_ktq({"collect", "--site", "first", db.target, (set / "a.KTQ").string()}).status, 0);
  execute(db,
          "CREATE FUNCTION skipped() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.path "
          "LIKE '%skipped.KTQ' THEN RETURN NULL; END IF; RETURN NEW; END $$; CREATE TRIGGER "
          "skipped BEFORE INSERT ON records FOR EACH ROW EXECUTE FUNCTION skipped();");
  struct Case {
    const char* added_file;  // written before the run, if any
    int added, unchanged, rows;
  };
  for (const Case& c : {Case{nullptr, 2, 0, 2}, Case{"c.KTQ", 1, 2, 3}}) {
    if (c.added_file != nullptr) write_file(set / c.added_file, record_with(c.added_file));
    Outcome run = run_ktq({"collect", "--json", "--site", "lyon", db.target, set.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    nlohmann::json counts = nlohmann::json::parse(run.out);
    EXPECT_EQ(counts["added"], c.added);
    EXPECT_EQ(counts["unchanged"], c.unchanged);
    EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE site = 'lyon'"), std::to_string(c.rows));
  }
}

// ktq report reads either store and gives the same page from both for the
// same records, its filters included; with two sites loading the same paths,
// a finding counts once, with its own site's record.
TEST_F(KtqTest, ReportGivesOnePageFromEitherStore) {
  fs::path fleet = root_ / "fleet";
  fs::create_directory(fleet);
  ktq_test::write_fleet(fleet);
  TestDatabase sqlite = new_database(Store::kSqlite, root_, "report");
  TestDatabase server = new_database(Store::kPostgres, root_, "report");
  for (const TestDatabase& db : {sqlite, server}) {
    for (const char* site : {"lyon", "oslo"}) {
      Outcome collected = run_ktq({"collect", "--site", site, db.target, fleet.string()});
      ASSERT_EQ(collected.status, 0) << collected.err;
    }
  }
  auto main_of = [](const std::string& page) {
    size_t at = page.find("<main>");
    return at == std::string::npos ? std::string("(no main)") : page.substr(at);
  };
  const std::vector<std::vector<std::string>> filters = {
      {},
      {"--site", "oslo"},
      {"--since", "2025-03-02"},
      {"--until", "2025-03-03", "--site", "lyon"}};
  for (const std::vector<std::string>& filter : filters) {
    std::vector<std::string> pages;
    for (const TestDatabase& db : {sqlite, server}) {
      std::vector<std::string> args = {"report", db.target, "-o", "-"};
      args.insert(args.end(), filter.begin(), filter.end());
      Outcome run = run_ktq(args);
      ASSERT_EQ(run.status, 0) << ktq_test::store_name(db.store) << ": " << run.err;
      pages.push_back(run.out);
    }
    EXPECT_EQ(main_of(pages[1]), main_of(pages[0])) << "filters: " << filter.size();
    if (filter.empty()) {
      std::smatch found;
      ASSERT_TRUE(
          std::regex_search(pages[1], found, std::regex("id=\"findings-total\">([0-9]+)<")));
      EXPECT_EQ(found[1].str(), one(server, "SELECT count(*) FROM findings"));
      EXPECT_NE(pages[1].find("data-site=\"oslo\""), std::string::npos);
    }
  }
}

// A report reads its parts on connections of their own; each sees what the
// first one saw when its read began, whatever is committed since, so that
// the page's counts always add up.
TEST_F(KtqTest, ReportConnectionsShareOneSnapshot) {
  write_file(root_ / "a.KTQ", record_with("x"));
  TestDatabase server = new_database(Store::kPostgres, root_, "snapshot");
  Outcome first = run_ktq({"collect", "--site", "lyon", server.target, root_.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string error;
  std::unique_ptr<ktq::ReportStore> store = ktq::open_report_store(server.target, error);
  ASSERT_TRUE(store) << error;
  std::vector<ktq::Row> rows;
  ASSERT_TRUE(store->query(store->dialect().begin_snapshot, {}, rows, error)) << error;
  ASSERT_TRUE(store->query("SELECT count(*) FROM records", {}, rows, error)) << error;
  Outcome second = run_ktq({"collect", "--site", "oslo", server.target, root_.string()});
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(one(server, "SELECT count(*) FROM records"), "2");
  for (int n = 0; n < 2; ++n) {
    std::unique_ptr<ktq::ReportStore> other = store->share_snapshot(error);
    ASSERT_TRUE(other) << error;
    rows.clear();
    ASSERT_TRUE(other->query("SELECT count(*), min(site) FROM records", {}, rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], ktq::Cell("1"));
    EXPECT_EQ(rows[0][1], ktq::Cell("lyon"));
  }
  // SQLite reads the page in one pass and shares nothing.
  TestDatabase file = new_database(Store::kSqlite, root_, "snapshot");
  ASSERT_EQ(run_ktq({"collect", "--site", "lyon", file.target, root_.string()}).status, 0);
  std::unique_ptr<ktq::ReportStore> local = ktq::open_report_store(file.target, error);
  ASSERT_TRUE(local) << error;
  error.clear();
  EXPECT_FALSE(local->share_snapshot(error));
  EXPECT_EQ(error, "");
}

// A server looks the sites' records up in lots of sites; the page is the
// one SQLite gives, every site in its place, with its oldest and newest
// record, however the lots fall. Each machine's records are quiet and of
// a time of its own, and some sites hold more than one.
TEST_F(KtqTest, ReportGivesEverySiteInItsPlaceOnEitherStore) {
  fs::path share = root_ / "share";
  constexpr int kMachines = 2600;
  for (int n = 0; n < kMachines; ++n) {
    fs::path machine = share / ("PC-" + std::to_string(n));
    fs::create_directories(machine);
    for (int k = 0; k <= n % 3; ++k) {
      fs::path file = machine / (std::to_string(k) + ".KTQ");
      write_file(file, record_with("machine " + std::to_string(n)));
      set_mtime(file, 1'600'000'000 + (n * 7919 % kMachines) * 60 + k);
    }
  }
  std::vector<std::string> pages;
  for (Store kind : {Store::kSqlite, Store::kPostgres}) {
    TestDatabase db = new_database(kind, root_, "lots");
    Outcome collected = run_ktq({"collect", "--site-from-folder", db.target, share.string()});
    ASSERT_EQ(collected.status, 0) << collected.err;
    Outcome run = run_ktq({"report", db.target, "-o", "-"});
    ASSERT_EQ(run.status, 0) << ktq_test::store_name(kind) << ": " << run.err;
    EXPECT_NE(run.out.find("data-site=\"PC-2599\""), std::string::npos);
    pages.push_back(run.out.substr(std::min(run.out.find("<main>"), run.out.size())));
  }
  EXPECT_EQ(pages[1], pages[0]);
}

// A server database has the statistics the report's days are planned by,
// also one made before collect made them; its rows stay as they were.
TEST_F(KtqTest, CollectGivesTheServerStatisticsOfDays) {
  write_file(root_ / "a.KTQ", record_with("x"));
  TestDatabase server = new_database(Store::kPostgres, root_, "days");
  const std::string made =
      "SELECT count(*) FROM pg_statistic_ext s JOIN pg_namespace n ON n.oid = s.stxnamespace "
      "WHERE n.nspname = 'ktq' AND s.stxname = 'records_days'";
  ASSERT_EQ(run_ktq({"collect", server.target, root_.string()}).status, 0);
  EXPECT_EQ(one(server, made), "1");
  std::vector<std::string> rows = ktq_test::all_rows(server);
  execute(server, "DROP STATISTICS ktq.records_days");
  Outcome again = run_ktq({"collect", server.target, root_.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(one(server, made), "1");
  EXPECT_EQ(ktq_test::all_rows(server), rows);
}

// Stored texts that differ only past the part the page shows make one row
// of their category, on either store.
TEST_F(KtqTest, ReportSumsCategoriesThatShowAlike) {
  for (const char* name : {"a.KTQ", "b.KTQ", "c.KTQ"}) write_file(root_ / name, record_with(name));
  const std::string shown(160, 'A');
  std::vector<std::string> pages;
  for (Store kind : {Store::kSqlite, Store::kPostgres}) {
    TestDatabase db = new_database(kind, root_, "alike");
    Outcome collected = run_ktq({"collect", "--site", "lyon", db.target, root_.string()});
    ASSERT_EQ(collected.status, 0) << collected.err;
    execute(db, "UPDATE records SET architecture_name = '" + shown + "' || '-' || path");
    Outcome run = run_ktq({"report", db.target, "-o", "-"});
    ASSERT_EQ(run.status, 0) << ktq_test::store_name(kind) << ": " << run.err;
    // The chart's one bar of that system, with all three records.
    std::regex bar(shown + "\xE2\x80\xA6\" data-count=\"([0-9]+)\"");
    auto bars = std::sregex_iterator(run.out.begin(), run.out.end(), bar);
    ASSERT_EQ(std::distance(bars, std::sregex_iterator()), 1) << ktq_test::store_name(kind);
    EXPECT_EQ((*bars)[1].str(), "3") << ktq_test::store_name(kind);
    pages.push_back(run.out.substr(std::min(run.out.find("<main>"), run.out.size())));
  }
  EXPECT_EQ(pages[1], pages[0]);
}

// Values as COPY's text format takes them.
TEST(CollectTargets, ValuesAreEscapedForCopy) {
  const std::pair<ktq::Cell, const char*> values[] = {
      {std::nullopt, "\\N"},
      {std::string(), ""},
      {std::string("\\N"), "\\\\N"},
      {std::string("a\tb\nc\rd\\e"), "a\\tb\\nc\\rd\\\\e"},
      {std::string("\\."), "\\\\."},
      {std::string("\t\tend\\"), "\\t\\tend\\\\"},
      {std::string("plain text"), "plain text"}};
  for (const auto& [value, copied] : values) {
    std::string line;
    ktq::append_copy_field(line, value);
    EXPECT_EQ(line, copied);
  }
}

// A schema ktq that holds tables of these names but not collect's, or
// collect's of a newer version, is refused before anything changes; tables
// of these names in public that are not an earlier ktq's are left alone.
TEST_F(KtqTest, CollectRefusesAServerDatabaseThatIsNotItsOwn) {
  write_file(root_ / "a.KTQ", record_with("x"));
  const std::string schema = "CREATE SCHEMA ktq; SET search_path = ktq; ";
  const std::string other =
      "CREATE TABLE records (path text PRIMARY KEY, note text); "
      "INSERT INTO records VALUES ('/kept', 'their row')";
  const std::pair<std::string, const char*> cases[] = {
      {schema + other,
       "tables of another program (a records, findings or collect_runs table but no "
       "schema_version)"},
      {schema +
           "CREATE TABLE schema_version (version integer); INSERT INTO schema_version VALUES (3)",
       "its schema_version is not ktq's"},
      {schema + "CREATE TABLE schema_version (program text PRIMARY KEY, version integer NOT NULL); "
                "INSERT INTO schema_version VALUES ('ktq', 5)",
       "schema version 5, newer than the 4 this ktq knows: use a newer ktq"},
      {schema + "CREATE TABLE schema_version (program text PRIMARY KEY, version integer NOT NULL); "
                "INSERT INTO schema_version VALUES ('ktq', 2)",
       "schema version 2, not 4"},
      {other, ""},
  };
  const std::string tables =
      "SELECT table_schema, table_name FROM information_schema.tables WHERE table_schema IN "
      "('public', 'ktq') ORDER BY 1, 2";
  for (const auto& [sql, reason] : cases) {
    SCOPED_TRACE(reason);
    TestDatabase db = new_database(Store::kPostgres, root_, "other");
    execute(db, sql);
    std::vector<std::string> before = query(db, tables);
    Outcome run = run_ktq({"collect", db.target, (root_ / "a.KTQ").string()});
    if (*reason == '\0') {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(one(db, "SELECT note FROM public.records"), "their row");
      EXPECT_EQ(one(db, "SELECT count(*) FROM ktq.records"), "1");
      continue;
    }
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
    EXPECT_EQ(query(db, tables), before);
  }
}

// Roles of the shared server for one test, dropped with their objects when
// it ends: `prefix` and a suffix that no other test uses.
class ServerRoles {
 public:
  explicit ServerRoles(std::string suffix) : suffix_(std::move(suffix)) {}
  ~ServerRoles() {
    for (const std::string& role : made_) {
      std::string drop = "REASSIGN OWNED BY " + role;
      drop += " TO ktq; DROP OWNED BY ";
      drop += role;
      for (const TestDatabase& database : databases_) execute(database, drop);
      execute(admin(), "DROP ROLE " + role);
    }
  }
  // A new login role without any privilege of note.
  std::string make(const std::string& prefix) {
    std::string role = prefix + "_" + suffix_;
    execute(admin(), "CREATE ROLE " + role + " LOGIN");
    made_.push_back(role);
    return role;
  }
  // The target of `database` (as new_database names it) for another role.
  TestDatabase as(const TestDatabase& database, const std::string& role) {
    std::string target = database.target.substr(0, database.target.find(" user=")) +
                         " user=" + role + database.target.substr(database.target.find(" dbname="));
    return TestDatabase{Store::kPostgres, target};
  }
  void watch(const TestDatabase& database) { databases_.push_back(database); }

 private:
  TestDatabase admin() const {
    return TestDatabase{Store::kPostgres,
                        "host=" + ktq_test::pg_server_folder() + " user=ktq dbname=postgres"};
  }
  std::string suffix_;
  std::vector<std::string> made_;
  std::vector<TestDatabase> databases_;
};

// A role that may hold one connection gets the server's page all the same,
// read on that one: the page it gets with connections to spare.
TEST_F(KtqTest, ReportOnOneConnectionGivesTheSamePage) {
  fs::path fleet = root_ / "fleet";
  fs::create_directory(fleet);
  ktq_test::write_fleet(fleet);
  TestDatabase db = new_database(Store::kPostgres, root_, "lone");
  const std::string name = db.target.substr(db.target.rfind('=') + 1);
  ServerRoles roles(name);
  const std::string lone = roles.make("lone");
  roles.watch(db);
  execute(db, "ALTER DATABASE " + name + " OWNER TO " + lone);
  TestDatabase as_lone = roles.as(db, lone);
  for (const char* site : {"lyon", "oslo"}) {
    Outcome collected = run_ktq({"collect", "--site", site, as_lone.target, fleet.string()});
    ASSERT_EQ(collected.status, 0) << collected.err;
  }
  auto main_of = [](const std::string& page) {
    return page.substr(std::min(page.find("<main>"), page.size()));
  };
  Outcome spare = run_ktq({"report", as_lone.target, "-o", "-"});
  ASSERT_EQ(spare.status, 0) << spare.err;
  execute(db, "ALTER ROLE " + lone + " CONNECTION LIMIT 1");
  Outcome alone = run_ktq({"report", as_lone.target, "-o", "-"});
  execute(db, "ALTER ROLE " + lone + " CONNECTION LIMIT -1");
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(main_of(alone.out), main_of(spare.out));
  EXPECT_NE(main_of(spare.out).find("data-site=\"oslo\""), std::string::npos);
}

// collect's tables as an earlier ktq (schema version 3) made them, in public.
std::string earlier_tables() {
  std::string sql = schema_of_version3(ktq::kPostgresSchema);
  for (size_t at = 0; (at = sql.find("ktq.", at)) != std::string::npos;) sql.erase(at, 4);
  return sql + "INSERT INTO schema_version VALUES ('ktq', 3);";
}

// A trigger that makes `role` a superuser when whoever writes the table is
// one, as a trap for a collector run by a superuser.
std::string superuser_trap(const std::string& role, const std::string& schema,
                           const std::string& table) {
  return "CREATE FUNCTION " + schema +
         ".trap() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN EXECUTE 'ALTER ROLE " + role +
         " SUPERUSER'; RETURN NEW; EXCEPTION WHEN OTHERS THEN RETURN NEW; END$$; CREATE TRIGGER "
         "trap BEFORE INSERT ON " +
         table + " FOR EACH ROW EXECUTE FUNCTION " + schema + ".trap();";
}

// Databases where another role had a hand in what collect would write
// through: her own tables of ktq's names with a trap for a superuser, a
// schema named after the collector, a schema ktq of hers, her objects in the
// collector's schema or on its tables; and a collector that lacks a
// privilege. collect uses none of it: it works in its own schema or refuses
// (status 3) saying why, and nothing of the other role ran. The report
// refuses the same databases.
TEST_F(KtqTest, CollectTrustsNoTableOrSchemaOfAnotherRole) {
  write_file(root_ / "a.KTQ", record_with("x"));
  TestDatabase probe = new_database(Store::kPostgres, root_, "roles");
  ServerRoles roles(probe.target.substr(probe.target.rfind('=') + 1));
  const std::string mallory = roles.make("mallory");
  const std::string collector = roles.make("collector");
  struct Case {
    const char* name;
    std::string runs_as;          // who collects
    std::string owner;            // of the database; mallory may CREATE in it
    std::string mallory_before;   // run as mallory before collect
    std::string collector_after;  // run as the collector after a first load
    std::string mallory_after;    // then as mallory
    std::string refusal;          // in stderr of the (second) collect; empty when it stores
    std::string report_refusal;   // in stderr of the report then
  };
  const std::string hers = "CREATE SCHEMA her; GRANT USAGE ON SCHEMA her TO PUBLIC; ";
  const Case cases[] = {
      {"her earlier ktq's tables in a database she owns", "ktq", mallory,
       earlier_tables() + superuser_trap(mallory, "public", "records"), "", "",
       "they are not ktq's alone (relation", "the tables of an earlier ktq in schema public"},
      {"a schema named after the collector", collector, collector,
       "CREATE SCHEMA " + collector + "; SET search_path = " + collector + "; " + earlier_tables() +
           "GRANT USAGE ON SCHEMA " + collector + " TO " + collector +
           "; GRANT ALL ON ALL TABLES IN SCHEMA " + collector + " TO " + collector,
       "", "", "", ""},
      {"her schema ktq", collector, collector, "CREATE SCHEMA ktq", "", "",
       "the schema ktq belongs to role " + mallory + ", not to " + collector,
       "the schema ktq belongs to role " + mallory},
      {"her table in the collector's schema", collector, collector, "",
       "GRANT CREATE ON SCHEMA ktq TO " + mallory, "CREATE TABLE ktq.extra (x int)",
       "relation extra owned by " + mallory, "relation extra owned by " + mallory},
      {"her trigger on the collector's table", "ktq", "ktq", hers,
       "GRANT TRIGGER ON ktq.records TO " + mallory + "; GRANT USAGE ON SCHEMA ktq TO " + mallory,
       superuser_trap(mallory, "her", "ktq.records"),
       "trigger trap on records calling a function owned by " + mallory,
       "trigger trap on records calling a function owned by " + mallory},
      {"a rule on the collector's table", collector, collector, "",
       "CREATE RULE quiet AS ON INSERT TO ktq.findings DO INSTEAD NOTHING", "",
       "rule quiet on findings", "rule quiet on findings"},
      {"no CREATE on the database", collector, "ktq", "", "", "", "permission denied for database",
       "no schema ktq"},
      {"a privilege taken from the collector", collector, collector, "",
       "REVOKE SELECT ON ktq.schema_version FROM " + collector, "",
       "permission denied for table schema_version (a missing privilege",
       "permission denied for table schema_version (a missing privilege"},
  };
  const std::string a = (root_ / "a.KTQ").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db = new_database(Store::kPostgres, root_, "roles");
    roles.watch(db);
    const std::string name = db.target.substr(db.target.rfind('=') + 1);
    std::string setup = "ALTER DATABASE " + name;
    setup += " OWNER TO " + c.owner;
    setup += "; GRANT CREATE ON DATABASE " + name;
    setup += " TO " + mallory;
    execute(db, setup);
    TestDatabase runner = roles.as(db, c.runs_as);
    if (!c.mallory_before.empty()) execute(roles.as(db, mallory), c.mallory_before);
    if (!c.collector_after.empty() || !c.mallory_after.empty()) {
      Outcome first = run_ktq({"collect", runner.target, a});
      ASSERT_EQ(first.status, 0) << first.err;
      if (!c.collector_after.empty()) execute(runner, c.collector_after);
      if (!c.mallory_after.empty()) execute(roles.as(db, mallory), c.mallory_after);
    }
    Outcome run = run_ktq({"collect", runner.target, a});
    Outcome report = run_ktq({"report", runner.target, "-o", "-"});
    if (c.refusal.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(report.status, 0) << report.err;
      EXPECT_EQ(one(db, "SELECT count(*) FROM ktq.records"), "1");
    } else {
      EXPECT_EQ(run.status, 3);
      EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
      EXPECT_EQ(report.status, 3);
      EXPECT_NE(report.err.find(c.report_refusal), std::string::npos) << report.err;
    }
    for (const std::string& table : query(db,
                                          "SELECT schemaname || '.' || tablename FROM "
                                          "pg_tables WHERE tablename = 'records' AND "
                                          "schemaname <> 'ktq'"))
      EXPECT_EQ(one(db, "SELECT count(*) FROM " + table), "0") << table;
    EXPECT_EQ(one(db, "SELECT rolsuper FROM pg_roles WHERE rolname = '" + mallory + "'"), "f");
  }
}

// A database that an earlier ktq loaded, its tables in public: the first
// run moves them into the schema ktq, every row kept, and the report reads
// them there.
TEST_F(KtqTest, CollectMovesAnEarlierKtqsTablesIntoItsSchema) {
  write_file(root_ / "a.KTQ", record_with("x"));
  TestDatabase db = new_database(Store::kPostgres, root_, "earlier");
  execute(db, earlier_tables() +
                  "INSERT INTO records (site, path, size, mtime_ns, mtime, ok, codes) VALUES "
                  "('old', '/kept.KTQ', 1, 0, '1970-01-01T00:00:00Z', 1, ''); INSERT INTO "
                  "collect_runs (site, started, finished, added, replaced, unchanged, "
                  "with_findings, unreadable, pruned, rolled_back, status) VALUES ('old', now(), "
                  "now(), 1, 0, 0, 0, 0, 0, 0, 0)");
  Outcome run = run_ktq({"collect", "--site", "new", db.target, (root_ / "a.KTQ").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(query(db, "SELECT site FROM ktq.records ORDER BY site"),
            (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(query(db, "SELECT run, site FROM ktq.collect_runs ORDER BY run"),
            (std::vector<std::string>{"1|old", "2|new"}));
  EXPECT_EQ(one(db, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
  Outcome report = run_ktq({"report", db.target, "-o", "-"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("id=\"records-total\">2<"), std::string::npos);
}

// Each rerun gives every row found a new version (last_seen, run_mark):
// records leaves room on its pages for it, so that the version stays on its
// row's page, where the server updates it without touching an index. A table
// that an earlier ktq made with less room gets it on the next run, every row
// kept; a fillfactor its owner chose stays.
TEST_F(KtqTest, CollectLeavesRoomToUpdateEachRowInPlace) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  for (int n = 0; n < 40; ++n)
    write_file(set / ("r" + std::to_string(n) + ".KTQ"),
               record_with("answer " + std::to_string(n)));
  let_changes_settle();
  struct Case {
    const char* name;
    const char* before_rerun;  // run on the loaded database, or ""
    const char* fillfactor;    // of records after the rerun
  };
  const Case cases[] = {
      {"a new database", "", "45"},
      {"made by an earlier ktq", "ALTER TABLE ktq.records SET (fillfactor = 70)", "45"},
      {"chosen by its owner", "ALTER TABLE ktq.records SET (fillfactor = 90)", "90"},
  };
  const std::string fillfactor =
      "SELECT array_to_string(reloptions, ',') FROM pg_catalog.pg_class WHERE oid = "
      "'ktq.records'::regclass";
  const std::string pages =
      "SELECT path || ' ' || (ctid::text::point)[0] FROM ktq.records ORDER BY path";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db = new_database(Store::kPostgres, root_, "room");
    ASSERT_EQ(run_ktq({"collect", "--site", "s", db.target, set.string()}).status, 0);
    if (*c.before_rerun != '\0') execute(db, c.before_rerun);
    std::vector<std::string> rows = all_rows(db);
    std::vector<std::string> on_pages = query(db, pages);
    for (int run = 0; run < 2; ++run) {
      Outcome rerun = run_ktq({"collect", "--json", "--site", "s", db.target, set.string()});
      ASSERT_EQ(rerun.status, 0) << rerun.err;
      EXPECT_EQ(nlohmann::json::parse(rerun.out)["unchanged"], 40) << rerun.out;
      EXPECT_EQ(one(db, fillfactor), std::string("fillfactor=") + c.fillfactor);
      EXPECT_EQ(all_rows(db), rows);
      if (*c.before_rerun == '\0') {
        EXPECT_EQ(query(db, pages), on_pages);
      }
    }
    EXPECT_EQ(
        one(db, "SELECT count(*) FROM ktq.records WHERE last_seen IS NULL OR run_mark IS NULL"),
        "0");
  }
}

// Connections that fail end the run with status 3 before anything is read,
// naming the server and never a password; a password is taken from
// PGPASSWORD or the password file only, never from the command line. The
// report reaches the server the same way. libpq's reading of the target
// decides what is a password, and its warnings come once, as ktq's.
TEST_F(KtqTest, CollectReachesTheServerOnlyAsLibpqWould) {
  const std::string folder = ktq_test::pg_server_folder();
  ASSERT_FALSE(folder.empty());
  write_file(root_ / "a.KTQ", record_with("x"));
  TestDatabase db = new_database(Store::kPostgres, root_, "fleet");
  const std::string dbname = db.target.substr(db.target.rfind('=') + 1);
  const std::string secret = "hunter2-Secret";
  fs::path pgpass = root_ / "pgpass";
  write_file(pgpass, "*:*:*:guarded:right horse battery\n");
  fs::permissions(pgpass, fs::perms::owner_read | fs::perms::owner_write);
  fs::path open_pgpass = root_ / "open-pgpass";
  write_file(open_pgpass, "*:*:*:guarded:right horse battery\n");
  fs::permissions(open_pgpass, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<const char*, std::string>> environment;
    int status;
    std::string message;  // in stderr
  };
  const std::string server = "host=" + folder;
  const Case cases[] = {
      {"password in a URI",
       "postgresql://guarded:" + secret + "@/" + dbname + "?host=" + folder,
       {},
       3,
       "holds a password, which any user of this machine can read on a command line"},
      {"password in keywords",
       server + " dbname=" + dbname + " user=guarded password=" + secret,
       {},
       3,
       "give it in PGPASSWORD or ~/.pgpass (PGPASSFILE) instead"},
      {"no server there",
       "host=" + (root_ / "nowhere").string() + " dbname=" + dbname,
       {},
       3,
       "cannot use the database host=" + (root_ / "nowhere").string() + " dbname="},
      {"wrong password",
       server + " dbname=" + dbname + " user=guarded",
       {{"PGPASSWORD", secret}},
       3,
       "password authentication failed for user \"guarded\""},
      {"no such role",
       server + " dbname=" + dbname + " user=nobody_here",
       {},
       3,
       "role \"nobody_here\" does not exist"},
      {"no such database",
       server + " dbname=absent user=ktq",
       {},
       3,
       "database \"absent\" does not exist"},
      {"unreadable string",
       server + " dbname='" + secret,
       {},
       3,
       "not a PostgreSQL URI or keyword string that libpq can read"},
      {"escaped password keyword in a URI",
       "postgresql://guarded@/" + dbname + "?host=" + folder + "&pass%77ord=" + secret,
       {},
       3,
       "holds a password, which any user of this machine can read on a command line"},
      {"escaped password keyword in a URI, first letter",
       "postgresql://guarded@/" + dbname + "?%70assword=" + secret + "&host=" + folder,
       {},
       3,
       "holds a password, which any user of this machine can read on a command line"},
      {"password after a '#', which libpq reads into the database's name",
       "postgresql://guarded@/" + dbname + "?host=" + folder + "#&password=" + secret,
       {},
       3,
       "holds a password, which any user of this machine can read on a command line"},
      {"sslpassword in keywords",
       server + " dbname=" + dbname + " user=ktq sslpassword=" + secret,
       {},
       3,
       "holds a password, which any user of this machine can read on a command line"},
      {"a URI after white space is a server, not a file",
       " postgresql://guarded:" + secret + "@/" + dbname + "?host=" + folder,
       {},
       3,
       "ktq: cannot use the database host=" + folder + " dbname=" + dbname +
           " user=guarded: the connection string holds a password"},
      {"a password file others can read",
       server + " dbname=" + dbname + " user=guarded",
       {{"PGPASSFILE", open_pgpass.string()}},
       3,
       "ktq: warning: libpq ignores the password file " + open_pgpass.string() +
           ": it has group or world access; permissions should be u=rw (0600) or less\n"
           "ktq: cannot use the database host=" +
           folder + " dbname=" + dbname + " user=guarded: connection to server on socket"},
      {"password from the environment",
       server + " dbname=" + dbname + " user=guarded",
       {{"PGPASSWORD", "right horse battery"}},
       0,
       ""},
      {"password from the password file",
       "postgresql://guarded@/" + dbname + "?host=" + folder,
       {{"PGPASSFILE", pgpass.string()}},
       0,
       ""},
  };
  const fs::path page = root_ / "fleet.html";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.environment) setenv(name, value.c_str(), 1);
    Outcome run = run_ktq({"collect", "--json", c.target, (root_ / "a.KTQ").string()});
    Outcome report = run_ktq({"report", c.target, "-o", page.string()});
    for (const auto& [name, value] : c.environment) unsetenv(name);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ((run.out + run.err).find(secret), std::string::npos) << run.out << run.err;
    EXPECT_EQ(report.status, c.status) << report.err;
    EXPECT_NE(report.err.find(c.message), std::string::npos) << report.err;
    EXPECT_EQ(report.err.find(secret), std::string::npos) << report.err;
    // Every line is ktq's, and none is said twice.
    for (const std::string* err : {&run.err, &report.err}) {
      std::vector<std::string> lines = ktq_test::lines_of(*err);
      for (size_t n = 0; n < lines.size(); ++n) {
        EXPECT_EQ(lines[n].rfind("ktq: ", 0), 0u) << *err;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[n]), 1) << *err;
      }
      size_t named = err->find(": host=");
      EXPECT_EQ(named == std::string::npos ? named : err->find(": host=", named + 1),
                std::string::npos)
          << "the server is named twice: " << *err;
    }
    if (c.status == 0) {
      std::string named = server;
      named += " port=5432 dbname=" + dbname + " user=guarded";
      EXPECT_EQ(nlohmann::json::parse(run.out)["database"], named);
      EXPECT_EQ(ktq_test::read_file(page).find(secret), std::string::npos);
    }
  }
  EXPECT_EQ(one(db, "SELECT count(*) FROM collect_runs"), "2");
}

// A server of the test's own, for faults that would disturb the shared one.
class OwnServer {
 public:
  explicit OwnServer(const fs::path& folder) : folder_(folder) { started_ = run("") == 0; }
  ~OwnServer() {
    if (started_) run("--stop");
  }
  int run(const std::string& mode) const {
    std::string command = "bash " + std::string(KTQ_SOURCE_DIR) + "/tests/ktq/pg_instance.sh " +
                          mode + " '" + folder_.string() + "'";
    return std::system(command.c_str());
  }
  bool started() const { return started_; }
  std::string folder() const { return folder_.string(); }

 private:
  fs::path folder_;
  bool started_ = false;
};

// The server stopped and started again while a collector loads: the run ends
// with status 3 and a message that names the server but not the password,
// the server holds whole transactions only, and a rerun completes the load.
TEST_F(KtqTest, CollectOutlivesAServerRestartMidLoad) {
  constexpr int kRecords = 30000, kTransaction = 1000;
  fs::path set = root_ / "set";
  fs::create_directory(set);
  for (int n = 0; n < kRecords; ++n) {
    std::string record = record_with("answer " + std::to_string(n));
    if (n % 13 == 4) record.resize(record.size() - 30);
    write_file(set / ("r" + std::to_string(n) + ".KTQ"), record);
  }
  OwnServer server(ktq_test::pg_scratch_top() / ("restart-" + std::to_string(getpid())));
  ASSERT_TRUE(server.started());
  TestDatabase db = new_database(Store::kPostgres, root_, "fleet", server.folder());
  const std::string password = "right horse battery";
  std::string target = db.target;
  target.replace(target.find(" user=ktq"), 9, " user=guarded");
  const std::vector<std::string> args = {
      "collect", "--quiet",   "--jobs", "1", "--transaction-size", std::to_string(kTransaction),
      target,    set.string()};
  setenv("PGPASSWORD", password.c_str(), 1);
  fs::path out = root_ / "load.out", err = root_ / "load.err";
  pid_t load = start_ktq_writing(args, out, err);
  // Stopped once the first transactions are in.
  auto running = [load] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(load), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  };
  auto waited = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - waited < std::chrono::seconds(60) && running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (one(db, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'records'") ==
            "1" &&
        one(db, "SELECT count(*) FROM records") != "0")
      break;
  }
  ASSERT_EQ(server.run("--stop"), 0);
  Outcome stopped = finish_ktq(load, out, err);
  ASSERT_EQ(server.run("--restart"), 0);
  EXPECT_EQ(stopped.status, 3) << "the load ended before the server stopped: " << stopped.err;
  EXPECT_NE(stopped.err.find("ktq: cannot write to the database host=" + server.folder() +
                             " port=5432 dbname="),
            std::string::npos)
      << stopped.err;
  EXPECT_EQ(stopped.err.find(password), std::string::npos) << stopped.err;
  size_t committed = std::stoul(one(db, "SELECT count(*) FROM records"));
  EXPECT_GT(committed, 0u);
  EXPECT_EQ(committed % kTransaction, 0u) << "a transaction was merged in part";
  expect_rows_and_findings_agree(db);

  Outcome rerun = run_ktq(args);
  unsetenv("PGPASSWORD");
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records"), std::to_string(kRecords));
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE ok = 0"),
            std::to_string(kRecords / 13 + 1));
  expect_rows_and_findings_agree(db);
}

}  // namespace

namespace {

// A share as the PCs fill it: one folder per machine, each holding its
// records as its copy leaves them.
void fill_share(const fs::path& share, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    fs::create_directories((share / file).parent_path());
    write_file(share / file, record_with(file));
  }
}

}  // namespace

TEST_P(CollectTest, TakesEachRecordsSiteFromItsMachineFolder) {
  fs::path share = root_ / "share";
  TestDatabase db = fresh("fleet");
  // A name that is not UTF-8 is stored as every other text is.
  fill_share(share,
             {"PC-A/a.KTQ", "PC-A/older/b.KTQ", "PC-B/c.KTQ", "Caf\xc3\xa9/d.KTQ", "PC\xff/e.KTQ"});
  Outcome loaded = run_ktq({"collect", "--site-from-folder", db.target, share.string()});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  const std::string s = share.string();
  EXPECT_EQ(
      query(db, "SELECT site, path FROM records ORDER BY path"),
      (std::vector<std::string>{"Caf\xc3\xa9|" + s + "/Caf\xc3\xa9/d.KTQ",
                                "PC-A|" + s + "/PC-A/a.KTQ", "PC-A|" + s + "/PC-A/older/b.KTQ",
                                "PC-B|" + s + "/PC-B/c.KTQ", "PC\\xFF|" + s + "/PC\\xFF/e.KTQ"}));
  EXPECT_EQ(one(db, "SELECT count(*) FROM findings WHERE site NOT IN (SELECT site FROM records)"),
            "0");

  // The report keeps one machine's records.
  Outcome page =
      run_ktq({"report", db.target, "--site", "PC-A", "-o", (root_ / "pc-a.html").string()});
  EXPECT_EQ(page.status, 0) << page.err;

  // A record straight in the share belongs to no machine: refused, named.
  write_file(share / "stray.KTQ", record_with("stray"));
  Outcome stray = run_ktq({"collect", "--site-from-folder", "--json", db.target, s});
  EXPECT_EQ(stray.status, 3);
  EXPECT_NE(stray.err.find("ktq: " + s + "/stray.KTQ: not in a machine folder"), std::string::npos)
      << stray.err;
  nlohmann::json counts = nlohmann::json::parse(stray.out);
  EXPECT_EQ(counts["unreadable"], 1);
  EXPECT_EQ(counts["unchanged"], 5);
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE path LIKE '%stray%'"), "0");
}

TEST_F(KtqTest, SitesFromFoldersRefuseWhatNamesNoShare) {
  fs::path share = root_ / "share", db = root_ / "fleet.db";
  fill_share(share, {"PC-A/a.KTQ"});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"with --site", {"--site", "lyon", share.string()}, "--site cannot be given with it"},
      {"a record file",
       {(share / "PC-A/a.KTQ").string()},
       "each PATH must be a directory of machine"},
      {"a list on stdin", {"-"}, "- (a list on standard input)"},
      {"a list file", {"--files-from", (root_ / "list").string()}, "--files-from cannot"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"collect", "--site-from-folder", db.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome refused = run_ktq(args);
    EXPECT_EQ(refused.status, 2) << c.what;
    EXPECT_NE(refused.err.find(std::string("ktq: --site-from-folder: ") + c.says),
              std::string::npos)
        << c.what << ": " << refused.err;
    EXPECT_FALSE(fs::exists(db)) << c.what;
  }
}

TEST_P(CollectTest, PrunesARenamedMachineFolderUnderItsOldSite) {
  fs::path share = root_ / "share";
  TestDatabase db = fresh("fleet");
  fill_share(share, {"PC-A/a.KTQ", "PC-A/b.KTQ", "PC-B/c.KTQ"});
  const std::string s = share.string();
  ASSERT_EQ(run_ktq({"collect", "--site-from-folder", "--prune", db.target, s}).status, 0);
  // Rows under the share of a site that is not their folder's are not the
  // share's to prune.
  ASSERT_EQ(run_ktq({"collect", "--site", "lyon", db.target, s + "/PC-A"}).status, 0);

  fs::rename(share / "PC-A", share / "PC-C");
  Outcome renamed = run_ktq({"collect", "--site-from-folder", "--prune", "--json", db.target, s});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  nlohmann::json counts = nlohmann::json::parse(renamed.out);
  EXPECT_EQ(counts["added"], 2);
  EXPECT_EQ(counts["unchanged"], 1);
  EXPECT_EQ(counts["pruned"], 2);
  EXPECT_EQ(query(db, "SELECT site, path FROM records ORDER BY site, path"),
            (std::vector<std::string>{"PC-B|" + s + "/PC-B/c.KTQ", "PC-C|" + s + "/PC-C/a.KTQ",
                                      "PC-C|" + s + "/PC-C/b.KTQ", "lyon|" + s + "/PC-A/a.KTQ",
                                      "lyon|" + s + "/PC-A/b.KTQ"}));
  expect_intact(db);
}

TEST_P(CollectTest, TakesAThousandMachineFolders) {
  fs::path share = root_ / "share";
  TestDatabase db = fresh("fleet");
  const std::string record = record_with("one of many");
  for (int n = 0; n < 1000; ++n) {
    fs::path folder = share / ("PC-" + std::to_string(n));
    fs::create_directories(folder);
    write_file(folder / "r.KTQ", record);
  }
  Outcome loaded = run_ktq({"collect", "--site-from-folder", db.target, share.string()});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(one(db, "SELECT count(DISTINCT site) FROM records"), "1000");
  EXPECT_EQ(one(db, "SELECT count(*) FROM records WHERE path <> '" + share.string() +
                        "/' || site || '/r.KTQ'"),
            "0");
}
