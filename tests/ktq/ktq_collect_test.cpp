// `ktq collect` run as a subprocess: a load, a second load that adds nothing,
// changed records replacing their rows, and loads killed at random moments.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "collect_command.h"
#include "ktq_runner.h"
#include "record_builder.h"

namespace {

namespace fs = std::filesystem;
using ktq_test::KtqTest;
using ktq_test::Outcome;
using ktq_test::write_file;

// Every row of the query's result, its columns joined by '|'.
std::vector<std::string> query(const fs::path& database, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << database << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int n = 0; n < sqlite3_column_count(statement); ++n) {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, n));
      row += (n > 0 ? "|" : "") + std::string(text != nullptr ? text : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Every row of both tables; of records every column but the times of the
// runs that found the file, which differ from run to run.
std::vector<std::string> all_rows(const fs::path& database) {
  std::vector<std::string> columns =
      query(database,
            "SELECT group_concat(name, ', ') FROM pragma_table_info('records') WHERE name NOT IN "
            "('first_seen', 'last_seen')");
  std::vector<std::string> rows =
      query(database, "SELECT " + (columns.empty() ? std::string("*") : columns[0]) +
                          " FROM records ORDER BY path");
  for (std::string& row : query(database, "SELECT * FROM findings ORDER BY path, seq"))
    rows.push_back(row);
  return rows;
}

std::string one(const fs::path& database, const std::string& sql) {
  std::vector<std::string> rows = query(database, sql);
  return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
}

// Every record row has its findings and no others: a row and its findings
// are never committed apart.
void expect_rows_and_findings_agree(const fs::path& database) {
  EXPECT_EQ(one(database,
                "SELECT count(*) FROM records r WHERE r.ok = (SELECT count(*) > 0 FROM findings f "
                "WHERE f.path = r.path)"),
            "0");
  EXPECT_EQ(
      one(database, "SELECT count(*) FROM findings WHERE path NOT IN (SELECT path FROM records)"),
      "0");
  EXPECT_EQ(
      one(database,
          "SELECT count(*) FROM records WHERE codes != (SELECT ifnull(group_concat(code, ' '), '') "
          "FROM (SELECT DISTINCT code FROM findings f WHERE f.path = records.path))"),
      "0");
}

std::string record_with(const std::string& payload) {
  ktq_test::RecordPieces pieces;
  pieces.payload = payload;
  return ktq_test::build_record(pieces);
}

void set_mtime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(KtqTest, CollectLoadsReloadsAndReplacesChangedRecords) {
  fs::path set = root_ / "set", db = root_ / "fleet.db";
  fs::create_directory(set);
  write_file(set / "a.KTQ", record_with("first answer"));
  write_file(set / "b.KTQ", record_with("second answer"));
  std::string damaged = record_with("third answer");
  damaged[damaged.find("{0F1E") + 1] ^= 0x01;
  write_file(set / "c.KTQ", damaged);
  write_file(set / "d.KTQ", record_with("fourth").substr(0, 150));
  for (const char* name : {"a.KTQ", "b.KTQ", "c.KTQ", "d.KTQ"})
    set_mtime(set / name, 1'700'000'000);

  Outcome load = run_ktq({"collect", db.string(), set.string(), (root_ / "missing.KTQ").string()});
  EXPECT_EQ(load.status, 3) << load.err;
  EXPECT_NE(load.out.find("4 added, 0 replaced, 0 unchanged (2 with findings), 1 unreadable"),
            std::string::npos)
      << load.out;
  EXPECT_NE(load.err.find("ktq: unreadable: cannot open"), std::string::npos) << load.err;
  EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
  std::string a = (set / "a.KTQ").string();
  EXPECT_EQ(
      one(db,
          "SELECT path, size, mtime_ns, mtime, ok, codes, version, os_major, os_minor, os_build, "
          "sp_major, sp_minor, architecture, architecture_name, date, date_at_offset_utc, "
          "utc_offset_minutes, lcid, "
          "locale_name, id, id_cut, cipher, payload, payload_utf8, payload_hex FROM records "
          "WHERE path = '" +
              a + "'"),
      a + "|" + std::to_string(fs::file_size(set / "a.KTQ")) +
          "|1700000000000000000|2023-11-14T22:13:20Z|1||3.2|10|0|19045|0|0|9|x64|2025-01-31T10:00:"
          "00+01:00|"
          "2025-01-31T09:00:00Z|60|1033|en_US|{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}|0|R|first "
          "answer|1|NULL");
  EXPECT_EQ(one(db, "SELECT group_concat(code, ' ') FROM findings WHERE path LIKE '%c.KTQ'"),
            "sum_mismatch");
  expect_rows_and_findings_agree(db);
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
  Outcome again = run_ktq({"collect", db.string(), set.string()});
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
  Outcome changed = run_ktq({"collect", "--strict", "--jobs", "3", db.string(), set.string()});
  EXPECT_EQ(changed.status, 1) << changed.err;
  EXPECT_NE(changed.out.find("0 added, 3 replaced, 1 unchanged"), std::string::npos) << changed.out;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "4");
  EXPECT_EQ(one(db, "SELECT payload FROM records WHERE path LIKE '%b.KTQ'"), "a changed answer");
  EXPECT_EQ(one(db, "SELECT ok || codes FROM records WHERE path LIKE '%c.KTQ'"), "1");
  EXPECT_EQ(one(db, "SELECT ok || ' ' || codes FROM records WHERE path LIKE '%a.KTQ'"),
            "0 sum_mismatch");
  EXPECT_EQ(one(db, "SELECT count(*) FROM findings WHERE path LIKE '%c.KTQ'"), "0");
  expect_rows_and_findings_agree(db);
  EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
}

// Paths come as inspect takes them: a list on standard input gives the same
// rows as the directory it names.
TEST_F(KtqTest, CollectTakesAListOfPaths) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  std::string list;
  for (const char* name : {"b.KTQ", "a.ktq"}) {
    write_file(set / name, record_with(name));
    list += (set / name).string() + std::string(1, '\0');
  }
  fs::path from_list = root_ / "list.db", from_folder = root_ / "folder.db";
  Outcome listed = run_ktq({"collect", "-0", from_list.string(), "-"}, list);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(run_ktq({"collect", from_folder.string(), set.string()}).status, 0);
  EXPECT_EQ(query(from_list, "SELECT count(*) FROM records"), std::vector<std::string>{"2"});
  EXPECT_EQ(all_rows(from_list), all_rows(from_folder));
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
      {marker + "PRAGMA user_version = 7", "schema version 7, newer than the 2 this ktq knows"},
      {marker + "PRAGMA user_version = -1", "schema version -1, not 2"},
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
  EXPECT_EQ(one(fresh, "PRAGMA user_version"), "2");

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

// A write that fails part-way (here a trigger standing in for a full disk)
// rolls back the open transaction: the run fails with status 3, and the
// counts, as text or as JSON, are those the database holds.
TEST_F(KtqTest, CollectCountsOnlyWhatWasCommitted) {
  fs::path set = root_ / "set", db = root_ / "fleet.db";
  fs::create_directory(set);
  for (int n = 0; n < 30; ++n) {
    std::string record = record_with("answer " + std::to_string(n));
    if (n % 3 == 0) record.resize(record.size() - 20);
    char name[16];
    std::snprintf(name, sizeof name, "r%02d.KTQ", n);
    write_file(set / name, record);
  }
  Outcome json_load =
      run_ktq({"collect", "--json", "--quiet", (root_ / "first.db").string(), set.string()});
  EXPECT_EQ(json_load.status, 0) << json_load.err;
  nlohmann::json summary = nlohmann::json::parse(json_load.out);
  EXPECT_EQ(summary["added"], 30);
  EXPECT_EQ(summary["with_findings"], 10);
  EXPECT_EQ(summary["unreadable"], 0);
  EXPECT_EQ(summary["rolled_back"], false);
  EXPECT_EQ(summary["status"], 0);

  ASSERT_EQ(run_ktq({"collect", db.string(), (set / "r00.KTQ").string()}).status, 0);
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(
                handle,
                "CREATE TRIGGER full_disk BEFORE INSERT ON records WHEN NEW.path LIKE '%r25.KTQ' "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
  struct Case {
    std::vector<std::string> options;
    bool json;
  };
  for (const Case& c : {Case{{}, false}, Case{{"--json"}, true}}) {
    std::vector<std::string> args = {"collect", "--transaction-size", "10"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(db.string());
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
}

// A database of schema version 1, marked or from a release that set no
// marker, becomes version 2 on the next run with every row and finding kept;
// a version newer than this ktq knows is refused untouched.
TEST_F(KtqTest, CollectMigratesVersion1AndRefusesNewer) {
  write_file(root_ / "a.KTQ", record_with("x"));
  const std::string a = (root_ / "a.KTQ").string();
  const std::string old_rows =
      "INSERT INTO records (path, size, mtime_ns, mtime, ok, codes, date, utc) "
      "VALUES ('/gone/old.KTQ', 1, 0, '1970-01-01T00:00:00Z', 0, 'empty', 'd', 'u');"
      "INSERT INTO findings (path, seq, code, message) VALUES ('/gone/old.KTQ', 0, 'empty', 'empty "
      "file');";
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    fs::path db = root_ / (marked ? "marked.db" : "unmarked.db");
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    std::string made =
        std::string(ktq::kCollectSchemaVersion1) + "PRAGMA user_version = 1;" + old_rows +
        (marked ? "PRAGMA application_id = " + std::to_string(ktq::kApplicationId) + ";" : "");
    ASSERT_EQ(sqlite3_exec(handle, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    std::vector<std::string> before = all_rows(db);

    Outcome migrated = run_ktq({"collect", db.string(), a});
    EXPECT_EQ(migrated.status, 0) << migrated.err;
    EXPECT_EQ(one(db, "PRAGMA user_version"), "2");
    EXPECT_EQ(one(db, "PRAGMA application_id"), std::to_string(ktq::kApplicationId));
    EXPECT_EQ(one(db,
                  "SELECT path, ok, codes, date, date_at_offset_utc, first_seen, last_seen FROM "
                  "records WHERE "
                  "path = '/gone/old.KTQ'"),
              "/gone/old.KTQ|0|empty|d|u|NULL|NULL");
    EXPECT_EQ(query(db, "SELECT * FROM findings WHERE path = '/gone/old.KTQ'"),
              (std::vector<std::string>{"/gone/old.KTQ|0|empty|empty file"}));
    EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "2");
    EXPECT_EQ(one(db, "SELECT count(*) FROM collect_runs"), "1");
    EXPECT_EQ(all_rows(db).size(), before.size() + 1);
    // The migrated database is now exactly what a new one is.
    EXPECT_EQ(run_ktq({"collect", db.string(), a}).status, 0);
  }

  fs::path newer = root_ / "newer.db";
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(newer.c_str(), &handle), SQLITE_OK);
  std::string made =
      std::string(ktq::kCollectSchema) +
      "PRAGMA user_version = 3; PRAGMA application_id = " + std::to_string(ktq::kApplicationId) +
      ";";
  ASSERT_EQ(sqlite3_exec(handle, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  Outcome refused = run_ktq({"collect", newer.string(), a});
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("schema version 3, newer than the 2 this ktq knows: use a newer ktq"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(one(newer, "SELECT count(*) FROM records"), "0");
  EXPECT_EQ(one(newer, "PRAGMA user_version"), "3");
}

// Rows say when their file was first and last found; --prune removes the
// rows of files gone from the directories given, and only those; each run
// leaves its counts in collect_runs.
TEST_F(KtqTest, CollectPrunesGoneFilesAndKeepsRuns) {
  fs::path set = root_ / "set", other = root_ / "other", db = root_ / "fleet.db";
  fs::create_directory(set);
  fs::create_directory(other);
  for (const char* name : {"a.KTQ", "b.KTQ", "c.KTQ"}) write_file(set / name, record_with(name));
  write_file(other / "d.KTQ", record_with("d"));
  ASSERT_EQ(run_ktq({"collect", db.string(), set.string(), other.string()}).status, 0);
  EXPECT_EQ(
      one(db,
          "SELECT count(*) FROM records WHERE first_seen IS NOT NULL AND last_seen = first_seen"),
      "4");
  EXPECT_EQ(
      one(db, "SELECT count(*) FROM records WHERE first_seen GLOB '[0-9][0-9][0-9][0-9]-*T*Z'"),
      "4");

  fs::remove(set / "b.KTQ");
  fs::remove(other / "d.KTQ");
  Outcome kept = run_ktq({"collect", db.string(), set.string()});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "4")
      << "rows of gone files go only with --prune";

  Outcome pruned = run_ktq({"collect", "--prune", db.string(), set.string()});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_NE(
      pruned.out.find("0 added, 0 replaced, 2 unchanged (0 with findings), 0 unreadable, 1 pruned"),
      std::string::npos)
      << pruned.out;
  // d is gone too, but from a directory this run was not given.
  EXPECT_EQ(query(db, "SELECT path FROM records ORDER BY path"),
            (std::vector<std::string>{(other / "d.KTQ").string(), (set / "a.KTQ").string(),
                                      (set / "c.KTQ").string()}));
  EXPECT_EQ(one(db, "SELECT count(*) FROM findings WHERE path NOT IN (SELECT path FROM records)"),
            "0");

  // A run that could not read everything prunes nothing.
  fs::remove(set / "c.KTQ");
  Outcome blind =
      run_ktq({"collect", "--prune", db.string(), set.string(), (root_ / "missing.KTQ").string()});
  EXPECT_EQ(blind.status, 3);
  EXPECT_NE(blind.err.find("ktq: --prune removed nothing: some inputs could not be read"),
            std::string::npos)
      << blind.err;
  EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "3");

  EXPECT_EQ(
      query(
          db,
          "SELECT run, added, unchanged, unreadable, pruned, rolled_back, status FROM collect_runs "
          "ORDER BY run"),
      (std::vector<std::string>{"1|4|0|0|0|0|0", "2|0|2|0|0|0|0", "3|0|2|0|1|0|0",
                                "4|0|1|1|0|0|3"}));
}

// The database says the same as inspect of a record written under daylight
// time: the Date as written, the Date less its offset under its true name,
// and the file's modification time in real UTC.
TEST_F(KtqTest, CollectNamesTheTimeFieldsForWhatTheyAre) {
  ktq_test::RecordPieces summer;
  summer.date_text = "2025-07-01T12:00:00+01:00";
  fs::path path = root_ / "summer.KTQ", db = root_ / "fleet.db";
  write_file(path, ktq_test::build_record(summer));
  set_mtime(path, 1'751'364'000);  // 2025-07-01T10:00:00Z
  ASSERT_EQ(run_ktq({"collect", db.string(), path.string()}).status, 0);
  EXPECT_EQ(one(db, "SELECT date, date_at_offset_utc, utc_offset_minutes, mtime FROM records"),
            "2025-07-01T12:00:00+01:00|2025-07-01T11:00:00Z|60|2025-07-01T10:00:00Z");
  EXPECT_EQ(one(db, "SELECT count(*) FROM pragma_table_info('records') WHERE name = 'utc'"), "0");
  std::string schema = one(db, "SELECT sql FROM sqlite_master WHERE name = 'records'");
  EXPECT_NE(schema.find("UTC unless daylight time was in force"), std::string::npos) << schema;
}

// Loads killed at random moments leave a consistent database each time, and
// a final run ends with the rows of a clean load.
TEST_F(KtqTest, CollectSurvivesBeingKilled) {
  fs::path set = root_ / "many";
  fs::create_directory(set);
  for (int n = 0; n < 3000; ++n) {
    std::string record = record_with("answer " + std::to_string(n));
    if (n % 11 == 5) record.resize(record.size() - 30);
    write_file(set / ("r" + std::to_string(n) + ".KTQ"), record);
  }
  const std::vector<std::string> base = {"--quiet", "--transaction-size", "97", "--jobs", "2"};
  auto collect_args = [&](const fs::path& db) {
    std::vector<std::string> args = {"collect"};
    args.insert(args.end(), base.begin(), base.end());
    args.push_back(db.string());
    args.push_back(set.string());
    return args;
  };
  fs::path clean = root_ / "clean.db", killed = root_ / "killed.db";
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
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(killed.string() + suffix);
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
      // nothing was committed yet, which is what the file then holds.
      if (!fs::exists(killed) ||
          one(killed, "SELECT count(*) FROM sqlite_master WHERE name = 'records'") != "1")
        continue;
      EXPECT_EQ(one(killed, "PRAGMA integrity_check"), "ok");
      size_t rows = query(killed, "SELECT path FROM records").size();
      EXPECT_GE(rows, rows_before) << "a kill lost committed rows";
      rows_before = rows;
      expect_rows_and_findings_agree(killed);
    }
    Outcome rerun = run_ktq(collect_args(killed));
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(one(killed, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(all_rows(killed), expected);
  }
}

}  // namespace
