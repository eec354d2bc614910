// The databases the collect tests load into: an SQLite file, or a database
// of its own on the scratch PostgreSQL server that ctest starts (see
// pg_server.sh), with one way to query either.
#ifndef KTQ_TEST_COLLECT_DATABASES_H
#define KTQ_TEST_COLLECT_DATABASES_H

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace ktq_test {

enum class Store { kSqlite, kPostgres };

struct TestDatabase {
  Store store = Store::kSqlite;
  std::string target;  // what ktq collect is given
};

const char* store_name(Store store);
// How gtest names the store in a test's parameter.
void PrintTo(Store store, std::ostream* out);

// The folder of the shared scratch server's socket; empty, with a test
// failure, when the tests run without it.
std::string pg_server_folder();
// The folder under which a test may make a server of its own.
std::filesystem::path pg_scratch_top();

// A new, empty database: `folder`/`name`.db, or the database `name` (made
// unique) on the server whose socket is in `server_folder`.
TestDatabase new_database(Store store, const std::filesystem::path& folder, const std::string& name,
                          const std::string& server_folder = "");

// Every row of the result, its columns joined by '|', NULL as "NULL", and
// the server's UTC times in the SQLite store's form (2025-01-31T09:00:00Z).
std::vector<std::string> query(const TestDatabase& database, const std::string& sql);
// The one row of the result, or "(n rows)".
std::string one(const TestDatabase& database, const std::string& sql);
// Runs statements that return nothing; a failure fails the test.
void execute(const TestDatabase& database, const std::string& sql);

// Every row of records (all columns but first_seen, last_seen and run_mark,
// which differ from run to run, and the file's device, inode and ctime_ns,
// which the file system gives) and findings, in the order of their keys.
std::vector<std::string> all_rows(const TestDatabase& database);

// Every record row has exactly its findings, and codes lists their codes:
// a row and its findings are never committed apart.
void expect_rows_and_findings_agree(const TestDatabase& database);

}  // namespace ktq_test

#endif
