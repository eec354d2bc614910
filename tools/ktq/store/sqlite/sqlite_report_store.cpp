#include <sqlite3.h>

#include <cstdint>

#include "report_store.h"
#include "sqlite_store.h"
#include "store_schema.h"

namespace ktq {
namespace {

std::string sqlite_placeholder(size_t n) { return "?" + std::to_string(n); }

std::string sqlite_mtime_text(const std::string& table) { return table + ".mtime"; }

std::string sqlite_day_text(const std::string& key) { return key; }

const SqlDialect kSqliteDialect = {
    sqlite_placeholder,
    "BEGIN",
    "SELECT name FROM pragma_table_info(?1)",
    sqlite_mtime_text,
    "substr(r.mtime, 1, 10)",
    sqlite_day_text,
    false,
};

class SqliteStore : public ReportStore {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore() override { sqlite3_close(db_); }

  const SqlDialect& dialect() const override { return kSqliteDialect; }

  bool query(const std::string& sql, const std::vector<std::string>& parameters,
             std::vector<Row>& rows, std::string& error) override {
    return each_row(
        sql, parameters, [&rows](const Row& row) { rows.push_back(row); }, error);
  }

  bool each_row(const std::string& sql, const std::vector<std::string>& parameters,
                const std::function<void(const Row&)>& visit, std::string& error) override {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      sqlite3_finalize(statement);
      return false;
    }
    for (size_t n = 0; n < parameters.size(); ++n) {
      sqlite3_bind_text(statement, static_cast<int>(n + 1), parameters[n].data(),
                        static_cast<int>(parameters[n].size()), SQLITE_STATIC);
    }
    int step;
    int columns = sqlite3_column_count(statement);
    Row row(static_cast<size_t>(columns));
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int n = 0; n < columns; ++n) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, n));
        Cell& cell = row[static_cast<size_t>(n)];
        size_t bytes = static_cast<size_t>(sqlite3_column_bytes(statement, n));
        // The cells of the last row are reused, so that most take no allocation.
        if (text == nullptr)
          cell.reset();
        else if (cell)
          cell->assign(text, bytes);
        else
          cell.emplace(text, bytes);
      }
      visit(row);
    }
    if (step != SQLITE_DONE) error = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return step == SQLITE_DONE;
  }

 private:
  sqlite3* db_;
};

// Why the database is not one collect made, or nothing when it is.
std::optional<std::string> sqlite_refusal(sqlite3* db) {
  std::optional<int64_t> application = sqlite_number(db, "PRAGMA application_id");
  std::optional<int64_t> version = sqlite_number(db, "PRAGMA user_version");
  std::optional<int64_t> tables = sqlite_number(
      db,
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('records', "
      "'findings')");
  if (!application || !version || !tables) return std::string(sqlite3_errmsg(db));
  if (*application == kApplicationId) {
    if (*version > kNewestReportedSchema) {
      return "the database holds schema version " + std::to_string(*version) + ", newer than the " +
             std::to_string(kNewestReportedSchema) + " this ktq reads: use a newer ktq";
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

std::unique_ptr<ReportStore> open_sqlite_report_store(const std::string& database,
                                                      std::string& error) {
  sqlite3* db = nullptr;
  // One thread reads the report's connection, which need not take a lock
  // for every cell it gives.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10'000);
  if (std::optional<std::string> refusal = sqlite_refusal(db)) {
    error = *refusal;
    sqlite3_close(db);
    return nullptr;
  }
  return std::make_unique<SqliteStore>(db);
}

}  // namespace ktq
