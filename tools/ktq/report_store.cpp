#include "report_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "collect_store.h"
#include "database_target.h"
#include "pg_connection.h"
#include "pg_trust.h"

namespace ktq {
namespace {

// The newest schema whose tables the report knows: version 3 adds a site
// column to records, which the report finds by name.
constexpr int64_t kNewestReadableSchema = 3;

std::string sqlite_placeholder(size_t n) { return "?" + std::to_string(n); }

const SqlDialect kSqliteDialect = {
    sqlite_placeholder,
    "BEGIN",
    "SELECT name FROM pragma_table_info(?1)",
    "r.mtime",
};

// Takes over the handle and closes it when destroyed; a copy would close it a second time.
class SqliteStore : public ReportStore {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore() override { sqlite3_close(db_); }

  const SqlDialect& dialect() const override { return kSqliteDialect; }

  bool query(const std::string& sql, const std::vector<std::string>& parameters,
             std::vector<Row>& rows, std::string& error) override {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      sqlite3_finalize(statement);
      return false;
    }
    for (size_t n = 0; n < parameters.size(); ++n) {
      // SQLite counts parameters from 1. SQLITE_STATIC makes no copy, which holds because
      // `parameters` outlives the statement, finalized before the return.
      sqlite3_bind_text(statement, static_cast<int>(n + 1), parameters[n].data(),
                        static_cast<int>(parameters[n].size()), SQLITE_STATIC);
    }
    int step;
    int columns = sqlite3_column_count(statement);
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      Row row;
      row.reserve(static_cast<size_t>(columns));
      for (int n = 0; n < columns; ++n) {
        // The text must be fetched before its length: sqlite3_column_text may convert the value,
        // and sqlite3_column_bytes then gives the size of the converted form.
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, n));
        if (text == nullptr)
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(
              std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, n))));
      }
      rows.push_back(std::move(row));
    }
    // The message is copied before finalize. Rows read before a failure stay in `rows`, so the
    // caller must go by the result.
    if (step != SQLITE_DONE) error = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return step == SQLITE_DONE;
  }

 private:
  sqlite3* db_;
};

std::string postgres_placeholder(size_t n) { return "$" + std::to_string(n); }

const SqlDialect kPostgresDialect = {
    postgres_placeholder,
    "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
    "SELECT attname::text FROM pg_attribute WHERE attrelid = to_regclass('ktq.' || $1) AND "
    "attnum > 0 AND NOT attisdropped",
    "to_char(r.mtime AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')",
};

class PostgresStore : public ReportStore {
 public:
  explicit PostgresStore(std::unique_ptr<PgConnection> connection)
      : connection_(std::move(connection)) {}

  const SqlDialect& dialect() const override { return kPostgresDialect; }

  bool query(const std::string& sql, const std::vector<std::string>& parameters,
             std::vector<Row>& rows, std::string& error) override {
    std::vector<PgCell> bound(parameters.begin(), parameters.end());
    PgRows found;
    if (!connection_->execute(sql, bound, &found, error)) {
      error = connection_->server() + ": " + error;
      return false;
    }
    rows.insert(rows.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
    return true;
  }

  // Why the database is not one that collect loaded, or nothing when it is.
  // The report's queries name tables without a schema; once ktq's schema is
  // found to hold nothing of another role, they find its tables through a
  // search path that looks in pg_catalog first.
  std::optional<std::string> refusal() {
    std::string error;
    std::string role;
    std::optional<std::string> owner;
    if (!connection_->execute("SET search_path = pg_catalog, pg_temp", error) ||
        !pg_schema_owner(*connection_, kPgSchema, role, owner, error))
      return pg_error_text(*connection_, error);
    if (!owner) {
      std::vector<std::string> earlier;
      if (!pg_present_tables(*connection_, "public", earlier, error)) return error;
      if (std::find(earlier.begin(), earlier.end(), "schema_version") != earlier.end()) {
        return std::string(
                   "the database holds the tables of an earlier ktq in schema public: "
                   "run ktq collect on it once, which moves them into schema ") +
               kPgSchema;
      }
      return std::string("the database has no schema ") + kPgSchema +
             ": it is not one that ktq collect loaded";
    }
    if (*owner != role) return pg_foreign_schema_refusal(kPgSchema, *owner, role);
    std::vector<std::string> foreign;
    if (!pg_foreign_objects(*connection_, kPgSchema, true, foreign, error))
      return pg_error_text(*connection_, error);
    if (!foreign.empty()) return pg_foreign_objects_refusal(kPgSchema, foreign);
    if (!connection_->execute(
            std::string("SET search_path = pg_catalog, ") + kPgSchema + ", pg_temp", error))
      return error;
    std::vector<Row> rows;
    if (!query("SELECT to_regclass('ktq.schema_version') IS NOT NULL", {}, rows, error))
      return error;
    if (rows.size() != 1 || rows[0].empty() || rows[0][0] != Cell("t")) {
      return std::string(
          "the database has no schema_version table: it is not one that ktq collect loaded");
    }
    rows.clear();
    bool read =
        query("SELECT version FROM ktq.schema_version WHERE program = 'ktq'", {}, rows, error);
    if (!read && connection_->last_state() == "42501") return pg_error_text(*connection_, error);
    if (!read || rows.size() != 1 || rows[0].empty() || !rows[0][0])
      return std::string(
          "the database belongs to another program (its schema_version is not ktq's)");
    long long version = std::atoll(rows[0][0]->c_str());
    if (version > kNewestReadableSchema) {
      return "the database holds schema version " + *rows[0][0] + ", newer than the " +
             std::to_string(kNewestReadableSchema) + " this ktq reads: use a newer ktq";
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<PgConnection> connection_;
};

// Why the database is not one collect made, or nothing when it is.
std::optional<std::string> sqlite_refusal(sqlite3* db) {
  std::optional<int64_t> application = sqlite_number(db, "PRAGMA application_id");
  std::optional<int64_t> version = sqlite_number(db, "PRAGMA user_version");
  std::optional<int64_t> tables = sqlite_number(
      db,
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('records', "
      "'findings')");
  // A file that is not a database is noticed here, since SQLite does not read the file's content
  // when opening it.
  if (!application || !version || !tables) return std::string(sqlite3_errmsg(db));
  // The version is tested before the tables, so that a newer layout is reported as newer even if
  // its tables differ. An id of ktq without both tables falls through to the last message.
  if (*application == kApplicationId) {
    if (*version > kNewestReadableSchema) {
      return "the database holds schema version " + std::to_string(*version) + ", newer than the " +
             std::to_string(kNewestReadableSchema) + " this ktq reads: use a newer ktq";
    }
    if (*tables == 2) return std::nullopt;
  } else if (*application != 0) {
    return std::string("the database belongs to another program (its application_id is not ktq's)");
  } else if (*tables == 2) {
    // An earlier ktq set no application_id; its tables are the same.
    return std::nullopt;
  }
  return std::string(
      "the database has no tables records and findings: it is not one that ktq "
      "collect made");
}

}  // namespace

std::unique_ptr<ReportStore> open_report_store(const std::string& database, std::string& error) {
  if (is_postgres_target(database)) {
    std::unique_ptr<PgConnection> connection = PgConnection::connect(database, error);
    if (!connection) return nullptr;
    auto store = std::make_unique<PostgresStore>(std::move(connection));
    if (std::optional<std::string> refusal = store->refusal()) {
      error = *refusal;
      return nullptr;
    }
    return store;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually sets the handle even when opening fails: it holds the message and must still
    // be closed. It is null only when memory ran out, and closing null does nothing.
    error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  // Set before sqlite_refusal, so that its queries too wait up to 10 seconds for a lock.
  sqlite3_busy_timeout(db, 10'000);
  if (std::optional<std::string> refusal = sqlite_refusal(db)) {
    error = *refusal;
    sqlite3_close(db);
    return nullptr;
  }
  return std::make_unique<SqliteStore>(db);
}

}  // namespace ktq
