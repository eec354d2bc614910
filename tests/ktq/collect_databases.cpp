#include "collect_databases.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>

#include "ktq_runner.h"
#include "pg_connection.h"
#include "report_fleet.h"

namespace ktq_test {

namespace fs = std::filesystem;

const char* store_name(Store store) { return store == Store::kSqlite ? "sqlite" : "postgresql"; }

void PrintTo(Store store, std::ostream* out) { *out << store_name(store); }

std::string pg_server_folder() {
  const char* state = std::getenv("KTQ_PG_STATE");
  std::string top = state != nullptr ? read_file(state) : "";
  while (!top.empty() && top.back() == '\n') top.pop_back();
  if (top.empty()) {
    ADD_FAILURE() << "no scratch PostgreSQL server: run the tests with ctest, which starts one "
                     "(KTQ_PG_STATE names its state file)";
    return "";
  }
  return top + "/shared";
}

fs::path pg_scratch_top() { return fs::path(pg_server_folder()).parent_path(); }

namespace {

std::unique_ptr<ktq::PgConnection> connect(const std::string& target) {
  std::string error;
  std::unique_ptr<ktq::PgConnection> connection = ktq::PgConnection::connect(target, error);
  if (!connection) ADD_FAILURE() << target << ": " << error;
  return connection;
}

std::string cell_text(const ktq::Cell& cell) {
  static const std::regex utc_time(R"((\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d)\+00)");
  if (!cell) return "NULL";
  std::smatch parts;
  if (std::regex_match(*cell, parts, utc_time)) return parts[1].str() + "T" + parts[2].str() + "Z";
  return *cell;
}

}  // namespace

TestDatabase new_database(Store store, const fs::path& folder, const std::string& name,
                          const std::string& server_folder) {
  TestDatabase database;
  database.store = store;
  if (store == Store::kSqlite) {
    database.target = (folder / (name + ".db")).string();
    fs::remove(database.target);
    return database;
  }
  static std::atomic<int> made{0};
  std::string unique = name + "_" + std::to_string(getpid()) + "_" + std::to_string(made++);
  std::string host = server_folder.empty() ? pg_server_folder() : server_folder;
  if (auto admin = connect("host=" + host + " user=ktq dbname=postgres")) {
    std::string error;
    if (!admin->execute("CREATE DATABASE \"" + unique + "\"", error))
      ADD_FAILURE() << "CREATE DATABASE " << unique << ": " << error;
  }
  database.target = "host=" + host + " user=ktq dbname=" + unique;
  return database;
}

std::vector<std::string> query(const TestDatabase& database, const std::string& sql) {
  std::vector<std::string> rows;
  if (database.store == Store::kPostgres) {
    std::unique_ptr<ktq::PgConnection> connection = connect(database.target);
    std::vector<ktq::Row> result;
    std::string error;
    if (!connection) return rows;
    if (!connection->execute(sql, {}, &result, error)) ADD_FAILURE() << sql << ": " << error;
    for (const ktq::Row& cells : result) {
      std::string row;
      for (size_t n = 0; n < cells.size(); ++n) row += (n > 0 ? "|" : "") + cell_text(cells[n]);
      rows.push_back(row);
    }
    return rows;
  }
  return sql_rows(database.target, sql);
}

std::string one(const TestDatabase& database, const std::string& sql) {
  std::vector<std::string> rows = query(database, sql);
  return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
}

void execute(const TestDatabase& database, const std::string& sql) {
  if (database.store == Store::kPostgres) {
    std::string error;
    std::unique_ptr<ktq::PgConnection> connection = connect(database.target);
    if (connection && !connection->execute(sql, error)) ADD_FAILURE() << sql << ": " << error;
    return;
  }
  sql_execute(database.target, sql);
}

std::vector<std::string> all_rows(const TestDatabase& database) {
  std::string columns_sql =
      database.store == Store::kSqlite
          ? "SELECT group_concat(name, ', ') FROM pragma_table_info('records') WHERE name NOT IN "
            "('first_seen', 'last_seen', 'device', 'inode', 'ctime_ns', 'run_mark')"
          : "SELECT string_agg(column_name, ', ' ORDER BY ordinal_position) FROM "
            "information_schema.columns WHERE table_name = 'records' AND table_schema = "
            "current_schema() AND column_name NOT IN ('first_seen', 'last_seen', 'device', "
            "'inode', "
            "'ctime_ns', 'run_mark')";
  std::vector<std::string> columns = query(database, columns_sql);
  std::vector<std::string> rows =
      query(database, "SELECT " + (columns.empty() ? std::string("*") : columns[0]) +
                          " FROM records ORDER BY site, path");
  for (std::string& row : query(database, "SELECT * FROM findings ORDER BY site, path, seq"))
    rows.push_back(row);
  return rows;
}

void expect_rows_and_findings_agree(const TestDatabase& database) {
  std::map<std::string, std::string> codes_of_findings;  // site|path -> codes, in order
  for (const std::string& row :
       query(database, "SELECT site || '|' || path, code FROM findings ORDER BY site, path, seq")) {
    size_t cut = row.rfind('|');
    std::string key = row.substr(0, cut), code = row.substr(cut + 1);
    std::string& codes = codes_of_findings[key];
    if ((" " + codes + " ").find(" " + code + " ") == std::string::npos)
      codes += (codes.empty() ? "" : " ") + code;
  }
  size_t rows = 0;
  for (const std::string& row :
       query(database, "SELECT ok, codes, site || '|' || path FROM records")) {
    ++rows;
    size_t first = row.find('|'), second = row.find('|', first + 1);
    std::string ok = row.substr(0, first), codes = row.substr(first + 1, second - first - 1);
    std::string key = row.substr(second + 1);
    auto found = codes_of_findings.find(key);
    std::string expected = found == codes_of_findings.end() ? "" : found->second;
    EXPECT_EQ(codes, expected) << key;
    EXPECT_EQ(ok, expected.empty() ? "1" : "0") << key;
    if (found != codes_of_findings.end()) codes_of_findings.erase(found);
  }
  EXPECT_TRUE(codes_of_findings.empty())
      << codes_of_findings.size() << " paths have findings but no row, e.g. "
      << codes_of_findings.begin()->first;
}

}  // namespace ktq_test
