#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "pg_connection.h"
#include "pg_trust.h"
#include "postgres_store.h"
#include "report_store.h"
#include "store_schema.h"

namespace ktq {
namespace {

std::string postgres_placeholder(size_t n) { return "$" + std::to_string(n); }

std::string postgres_mtime_text(const std::string& table) {
  return "to_char(" + table + ".mtime AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
}

std::string postgres_day_text(const std::string& key) {
  return "substr(to_char(" + key + "::timestamp, 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), 1, 10)";
}

const SqlDialect kPostgresDialect = {
    postgres_placeholder,
    "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
    "SELECT attname::text FROM pg_attribute WHERE attrelid = to_regclass('ktq.' || $1) AND "
    "attnum > 0 AND NOT attisdropped",
    postgres_mtime_text,
    // The expression of collect's statistics records_days.
    "(r.mtime AT TIME ZONE 'UTC')::date",
    postgres_day_text,
    true,
};

// Whether a text is a snapshot's name as the server exports it: hex digits
// and dashes. It is spliced into SET TRANSACTION SNAPSHOT, which takes no
// parameter, so nothing else is.
bool is_snapshot_name(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  });
}

class PostgresStore : public ReportStore {
 public:
  PostgresStore(std::unique_ptr<PgConnection> connection, std::string database)
      : connection_(std::move(connection)), database_(std::move(database)) {}

  const SqlDialect& dialect() const override { return kPostgresDialect; }

  bool query(const std::string& sql, const std::vector<std::string>& parameters,
             std::vector<Row>& rows, std::string& error) override {
    std::vector<Cell> bound(parameters.begin(), parameters.end());
    std::vector<Row> found;
    if (!connection_->execute(sql, bound, &found, error)) {
      error = connection_->server() + ": " + error;
      return false;
    }
    rows.insert(rows.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
    return true;
  }

  // The server's rows come whole; the report asks for few of them here,
  // having the server group them.
  bool each_row(const std::string& sql, const std::vector<std::string>& parameters,
                const std::function<void(const Row&)>& visit, std::string& error) override {
    std::vector<Row> rows;
    if (!query(sql, parameters, rows, error)) return false;
    for (const Row& row : rows) visit(row);
    return true;
  }

  // The other connection is checked as this one was when it opened, then
  // takes the snapshot this transaction exported.
  std::unique_ptr<ReportStore> share_snapshot(std::string& error) override {
    std::vector<Row> rows;
    if (snapshot_.empty()) {
      // Tried once. A snapshot cannot be exported from a savepoint: a
      // server that refuses to export it has the read begin again, so that
      // the report goes on alone in a transaction that is not aborted.
      if (unshared_) return nullptr;
      unshared_ = true;
      std::string ignored;
      bool exported = query("SELECT pg_export_snapshot()", {}, rows, ignored);
      if (!exported || rows.size() != 1 || rows[0].empty() || !rows[0][0] ||
          !is_snapshot_name(*rows[0][0])) {
        if (!exported && query("ROLLBACK", {}, rows, ignored))
          query(kPostgresDialect.begin_snapshot, {}, rows, ignored);
        return nullptr;
      }
      snapshot_ = *rows[0][0];
    }
    std::unique_ptr<PostgresStore> other = open_checked(database_, error);
    if (!other) return nullptr;
    rows.clear();
    if (!other->query(kPostgresDialect.begin_snapshot, {}, rows, error) ||
        !other->query("SET TRANSACTION SNAPSHOT '" + snapshot_ + "'", {}, rows, error))
      return nullptr;
    // Its own shares take the same snapshot, which this transaction keeps.
    other->snapshot_ = snapshot_;
    return other;
  }

  // A store on a new connection to `database`, once it is found to be one
  // that collect loaded.
  static std::unique_ptr<PostgresStore> open_checked(const std::string& database,
                                                     std::string& error) {
    std::unique_ptr<PgConnection> connection = PgConnection::connect(database, error);
    if (!connection) return nullptr;
    auto store = std::make_unique<PostgresStore>(std::move(connection), database);
    if (std::optional<std::string> refusal = store->refusal()) {
      error = *refusal;
      return nullptr;
    }
    return store;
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
    if (version > kNewestReportedSchema) {
      return "the database holds schema version " + *rows[0][0] + ", newer than the " +
             std::to_string(kNewestReportedSchema) + " this ktq reads: use a newer ktq";
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<PgConnection> connection_;
  std::string database_;   // the target, for connections that share the snapshot
  std::string snapshot_;   // the name of the one this transaction exported
  bool unshared_ = false;  // the export was tried
};

}  // namespace

std::unique_ptr<ReportStore> open_postgres_report_store(const std::string& database,
                                                        std::string& error) {
  return PostgresStore::open_checked(database, error);
}

}  // namespace ktq
