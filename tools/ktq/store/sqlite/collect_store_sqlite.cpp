// The SQLite store: one database file, WAL mode, application_id and
// user_version marking it as collect's.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "civil_time.h"
#include "collect_store.h"
#include "sqlite_store.h"
#include "store_schema.h"

namespace ktq {

std::optional<int64_t> sqlite_number(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::optional<int64_t> number;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    number = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return number;
}

namespace {

// A ktq database carries ktq's application_id and its schema version in
// user_version. Databases of earlier ktq releases carry no application_id:
// they are known by their schema, exactly as that release created it.
// Version 1 lacked first_seen, last_seen and collect_runs; version 2 the
// site. Both are migrated in place, every row kept.

constexpr const char* kMigrateFrom1 =
    "ALTER TABLE records ADD COLUMN first_seen TEXT; ALTER TABLE records ADD COLUMN last_seen TEXT;"
    "ALTER TABLE records RENAME COLUMN utc TO date_at_offset_utc;"
    "CREATE TABLE IF NOT EXISTS collect_runs (run INTEGER PRIMARY KEY, started TEXT NOT NULL, "
    "finished TEXT NOT NULL, added INTEGER NOT NULL, replaced INTEGER NOT NULL, unchanged INTEGER "
    "NOT NULL, "
    "with_findings INTEGER NOT NULL, unreadable INTEGER NOT NULL, pruned INTEGER NOT NULL, "
    "rolled_back INTEGER NOT NULL, status INTEGER NOT NULL);";

// Version 2 keyed rows by path alone: its tables are set aside, made again
// with the site in their keys, filled (every row of the site that migrates
// them) and dropped. References in views and triggers are left as they
// are, so that they name the new tables.
constexpr const char* kSetAsideVersion2 =
    "PRAGMA legacy_alter_table = ON;"
    "ALTER TABLE records RENAME TO records_v2; ALTER TABLE findings RENAME TO findings_v2;"
    "ALTER TABLE collect_runs RENAME TO collect_runs_v2;"
    "DROP INDEX IF EXISTS findings_by_code; DROP INDEX IF EXISTS records_by_os;";
constexpr const char* kRunColumns =
    "started, finished, added, replaced, unchanged, with_findings, unreadable, pruned, "
    "rolled_back, status";
constexpr const char* kDropVersion2 =
    "DROP TABLE findings_v2; DROP TABLE records_v2; DROP TABLE collect_runs_v2;"
    "PRAGMA legacy_alter_table = OFF;";

constexpr const char* kLookupSql =
    "SELECT size, mtime_ns, file_md5 FROM records WHERE site = ?1 AND path = ?2";
constexpr const char* kDeleteFindingsSql = "DELETE FROM findings WHERE site = ?1 AND path = ?2";
constexpr const char* kInsertFindingSql =
    "INSERT INTO findings (site, path, seq, code, message) VALUES (?1, ?2, ?3, ?4, ?5)";
// last_seen never goes back before first_seen, though the clock may have.
// A file read again and found unchanged also gets its identity now.
constexpr const char* kSeenSql =
    "UPDATE records SET last_seen = max(?3, ifnull(first_seen, ?3)), first_seen = "
    "ifnull(first_seen, ?3), device = ?4, inode = ?5, ctime_ns = ?6, run_mark = ?7 "
    "WHERE site = ?1 AND path = ?2";

// Files left unread, as many as a batch holds, get their times and the
// run's mark in one statement: ?1 the time, ?2 the mark, then site and path
// of each. A batch with fewer names its last file again.
constexpr size_t kUnreadPerStatement = 256;
std::string unread_seen_sql() {
  // Each key is looked up by the primary key: a row value IN a list of
  // them would be a scan of the table.
  std::string sql =
      "UPDATE records SET last_seen = max(?1, ifnull(first_seen, ?1)), first_seen = "
      "ifnull(first_seen, ?1), run_mark = ?2 FROM (SELECT column1 AS site, column2 AS path FROM "
      "(VALUES ";
  for (size_t n = 0; n < kUnreadPerStatement; ++n) {
    sql += n > 0 ? ", " : "";
    sql += "(?" + std::to_string(3 + 2 * n) + ", ?" + std::to_string(4 + 2 * n) + ")";
  }
  return sql + ")) AS k WHERE records.site = k.site AND records.path = k.path";
}

// INSERT of a whole row; with `replace`, a changed file replacing its row,
// first_seen kept (and last_seen not before it), else a row already there
// left as it is.
std::string upsert_sql(bool replace) {
  std::string columns, values, updates;
  for (size_t n = 0; n < kRecordColumnCount; ++n) {
    std::string column = kRecordColumnTable[n].name;
    columns += (n > 0 ? ", " : "") + column;
    values += (n > 0 ? ", ?" : "?") + std::to_string(n + 1);
    if (column == "site" || column == "path") continue;
    std::string value = "excluded." + column;
    if (column == "first_seen") value = "ifnull(first_seen, excluded.first_seen)";
    if (column == "last_seen")
      value = "max(excluded.last_seen, ifnull(first_seen, excluded.last_seen))";
    updates += (updates.empty() ? "" : ", ") + column;
    updates += " = " + value;
  }
  return "INSERT INTO records (" + columns + ") VALUES (" + values + ") ON CONFLICT (site, path) " +
         (replace ? "DO UPDATE SET " + updates : std::string("DO NOTHING"));
}

// The open database and its prepared statements.
struct Database {
  sqlite3* db = nullptr;
  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* insert_new = nullptr;
  sqlite3_stmt* delete_findings = nullptr;
  sqlite3_stmt* insert_finding = nullptr;
  sqlite3_stmt* seen = nullptr;
  sqlite3_stmt* unread_seen = nullptr;
};

void close_database(Database& database) {
  for (sqlite3_stmt* statement :
       {database.lookup, database.upsert, database.insert_new, database.delete_findings,
        database.insert_finding, database.seen, database.unread_seen}) {
    sqlite3_finalize(statement);
  }
  sqlite3_close(database.db);
  database = Database{};
}

bool execute(Database& database, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(database.db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(database.db);
  sqlite3_free(message);
  return false;
}

// Runs one statement with one text parameter, ?1.
bool execute_with(Database& database, const std::string& sql, const std::string& parameter,
                  std::string& error) {
  sqlite3_stmt* statement = nullptr;
  bool done = sqlite3_prepare_v2(database.db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
              sqlite3_bind_text(statement, 1, parameter.data(), static_cast<int>(parameter.size()),
                                SQLITE_STATIC) == SQLITE_OK &&
              sqlite3_step(statement) == SQLITE_DONE;
  if (!done) error = sqlite3_errmsg(database.db);
  sqlite3_finalize(statement);
  return done;
}

bool prepare(Database& database, const char* sql, sqlite3_stmt** statement, std::string& error) {
  if (sqlite3_prepare_v3(database.db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) ==
      SQLITE_OK) {
    return true;
  }
  error = sqlite3_errmsg(database.db);
  return false;
}

// Every object of the schema but the statistics ANALYZE keeps, one text each.
std::optional<std::vector<std::string>> schema_objects(sqlite3* db) {
  const char* sql =
      "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || ifnull(sql, '') FROM sqlite_master "
      "WHERE name NOT GLOB 'sqlite_stat*' ORDER BY type, name";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  std::vector<std::string> objects;
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    objects.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  if (step != SQLITE_DONE) return std::nullopt;
  return objects;
}

// The schema objects exactly as the given schema creates them.
std::vector<std::string> objects_of(const char* schema) {
  sqlite3* db = nullptr;
  std::optional<std::vector<std::string>> made;
  if (sqlite3_open(":memory:", &db) == SQLITE_OK &&
      sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK) {
    made = schema_objects(db);
  }
  sqlite3_close(db);
  return made.value_or(std::vector<std::string>{});
}

// The objects of version 1, the schema of the releases that set no marker.
const std::vector<std::string>& version1_schema_objects() {
  static const std::vector<std::string> objects = objects_of(kCollectSchemaVersion1);
  return objects;
}

// kOurs is the current version; kVersion3, kVersion2, kVersion1 (marked) and
// kOursUnmarked (version 1 of an earlier release, no marker) are migrated.
enum class DatabaseKind { kNew, kOurs, kVersion3, kVersion2, kVersion1, kOursUnmarked, kRefused };

struct DatabaseCheck {
  DatabaseKind kind = DatabaseKind::kRefused;
  std::string refusal;  // why, when refused
};

std::string hex32(int64_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value & 0xFFFFFFFF));
  return text;
}

// Tells a new database, one of ours (marked, or unmarked from an earlier
// release and exactly our schema) and anything else, which is refused
// whatever its tables are called.
DatabaseCheck check_database(Database& database) {
  DatabaseCheck check;
  std::optional<int64_t> application = sqlite_number(database.db, "PRAGMA application_id");
  std::optional<int64_t> version = sqlite_number(database.db, "PRAGMA user_version");
  std::optional<std::vector<std::string>> objects = schema_objects(database.db);
  if (!application || !version || !objects) {
    check.refusal = sqlite3_errmsg(database.db);
    return check;
  }
  auto refuse = [&check](std::string why) { check.refusal = std::move(why); };
  std::string other_version = "the database holds schema version " + std::to_string(*version) +
                              ", not " + std::to_string(kSchemaVersion);
  std::string newer = "the database holds schema version " + std::to_string(*version) +
                      ", newer than the " + std::to_string(kSchemaVersion) +
                      " this ktq knows: use a newer ktq";
  if (*application == kApplicationId) {
    if (*version == kSchemaVersion)
      check.kind = DatabaseKind::kOurs;
    else if (*version == 3)
      check.kind = DatabaseKind::kVersion3;
    else if (*version == 2)
      check.kind = DatabaseKind::kVersion2;
    else if (*version == 1)
      check.kind = DatabaseKind::kVersion1;
    else if (*version > kSchemaVersion)
      refuse(newer);
    else
      refuse(other_version);
  } else if (*application != 0) {
    refuse("the database belongs to another program (application_id " + hex32(*application) + ")");
  } else if (objects->empty() && *version == 0) {
    check.kind = DatabaseKind::kNew;
  } else if (*version == 1) {
    if (*objects == version1_schema_objects())
      check.kind = DatabaseKind::kOursUnmarked;
    else
      refuse(
          "the database holds tables of another program: it has no ktq application_id and its "
          "schema is not exactly ktq's");
  } else if (*version != 0) {
    refuse("the database has no ktq application_id and holds schema version " +
           std::to_string(*version) + " (or is no ktq database)");
  } else {
    refuse("the database holds tables of another program (no ktq application_id)");
  }
  return check;
}

// Makes a database of version 1, 2 or 3 one of the current version, every
// row kept. Version 3 only gains columns, which its rows leave NULL; rows of
// version 1 and 2 get the site of the run that migrates them, whose files
// they are.
bool migrate(Database& database, DatabaseKind kind, const std::string& site, std::string& error) {
  if (kind == DatabaseKind::kVersion3)
    return execute(database, migration_from_version3_sql(false).c_str(), error);
  if ((kind == DatabaseKind::kVersion1 || kind == DatabaseKind::kOursUnmarked) &&
      !execute(database, kMigrateFrom1, error))
    return false;
  // The columns of version 2, but for the site that version 3 added.
  std::string columns;
  for (size_t n = 0; n < kRecordColumnCount; ++n) {
    if (kRecordColumnTable[n].since > 2) continue;
    columns += std::string(columns.empty() ? "" : ", ") + kRecordColumnTable[n].name;
  }
  return execute(database, kSetAsideVersion2, error) &&
         execute(database, kCollectSchema.c_str(), error) &&
         execute_with(database,
                      "INSERT INTO records (site, " + columns + ") SELECT ?1, " + columns +
                          " FROM records_v2",
                      site, error) &&
         execute_with(database,
                      "INSERT INTO findings (site, path, seq, code, message) SELECT ?1, path, "
                      "seq, code, message FROM findings_v2",
                      site, error) &&
         execute_with(database,
                      std::string("INSERT INTO collect_runs (run, site, ") + kRunColumns +
                          ") SELECT run, ?1, " + kRunColumns + " FROM collect_runs_v2",
                      site, error) &&
         execute(database, kDropVersion2, error);
}

// Opens or creates the database with its tables, refusing one that belongs
// to something else before changing anything in it. WAL keeps every
// committed transaction whole when the process dies at any point. Only the
// thread that runs collect uses the connection: it takes no locks of its own.
// The schema's CREATE INDEX lines, and the schema without them. A database
// made by this run gets its indexes once its first load is in: made in one
// pass over the rows they cost much less than kept up to date row by row.
// Every later open makes any that a killed run left missing.
std::string schema_lines(bool indexes) {
  std::string kept;
  size_t from = 0;
  while (from < kCollectSchema.size()) {
    size_t end = kCollectSchema.find('\n', from);
    end = end == std::string::npos ? kCollectSchema.size() : end + 1;
    if ((kCollectSchema.compare(from, 13, "CREATE INDEX ") == 0) == indexes)
      kept.append(kCollectSchema, from, end - from);
    from = end;
  }
  return kept;
}

const std::string& schema_tables() {
  static const std::string tables = schema_lines(false);
  return tables;
}

const std::string& schema_indexes() {
  static const std::string indexes = schema_lines(true);
  return indexes;
}

// `fresh`: the database was made by this open, and its indexes wait for
// make_indexes.
bool open_database(const StoreTarget& target, Database& database, bool& fresh, std::string& error) {
  if (sqlite3_open_v2(target.database.c_str(), &database.db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = database.db != nullptr ? sqlite3_errmsg(database.db) : "out of memory";
    return false;
  }
  sqlite3_busy_timeout(database.db, 10'000);
  // One read transaction, so that the marker and the tables are read from the
  // same moment, not from either side of another run's creating them.
  if (!execute(database, "BEGIN", error)) return false;
  DatabaseCheck first = check_database(database);
  std::string ignored;
  execute(database, "COMMIT", ignored);
  if (first.kind == DatabaseKind::kRefused) {
    error = first.refusal;
    return false;
  }
  // Changing the journal mode needs the file alone and does not wait for it
  // as other statements do: collectors starting at once on a new file retry.
  bool journal_set = false;
  for (int attempt = 0; !journal_set && attempt < 100; ++attempt) {
    journal_set =
        execute(database, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", error);
    if (!journal_set && (sqlite3_errcode(database.db) & 0xFF) != SQLITE_BUSY) return false;
    if (!journal_set) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!journal_set) return false;
  // Another run may have created the tables meanwhile: look again inside the
  // transaction that creates or marks them.
  if (!execute(database, "BEGIN IMMEDIATE", error)) return false;
  DatabaseCheck check = check_database(database);
  if (check.kind == DatabaseKind::kRefused) {
    error = check.refusal;
    execute(database, "ROLLBACK", ignored);
    return false;
  }
  bool set_up = true;
  fresh = check.kind == DatabaseKind::kNew;
  if (fresh) set_up = execute(database, schema_tables().c_str(), error);
  if (check.kind == DatabaseKind::kOurs)
    set_up = execute(database, schema_indexes().c_str(), error);
  if (check.kind != DatabaseKind::kNew && check.kind != DatabaseKind::kOurs)
    set_up = migrate(database, check.kind, target.site, error);
  if (set_up && check.kind != DatabaseKind::kOurs) {
    std::string mark = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                       "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    set_up = execute(database, mark.c_str(), error);
  }
  if (!set_up || !execute(database, "COMMIT", error)) {
    execute(database, "ROLLBACK", ignored);
    return false;
  }
  static const std::string upsert = upsert_sql(true), insert_new = upsert_sql(false),
                           unread_seen = unread_seen_sql();
  return prepare(database, kLookupSql, &database.lookup, error) &&
         prepare(database, upsert.c_str(), &database.upsert, error) &&
         prepare(database, insert_new.c_str(), &database.insert_new, error) &&
         prepare(database, kDeleteFindingsSql, &database.delete_findings, error) &&
         prepare(database, kInsertFindingSql, &database.insert_finding, error) &&
         prepare(database, kSeenSql, &database.seen, error) &&
         prepare(database, unread_seen.c_str(), &database.unread_seen, error);
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The columns of records that hold integers, in the schema's order.
std::vector<bool> integer_columns() {
  std::vector<bool> integers(kRecordColumnCount, false);
  for (size_t n = 0; n < kRecordColumnCount; ++n) integers[n] = is_integer_column(n);
  return integers;
}

// Binds a number written as text to an INTEGER column as the integer it is,
// which the column's affinity would make of the text anyway; text that is no
// 64-bit integer is bound as text, for the column to make of it what it did.
void bind_integer_text(sqlite3_stmt* statement, int index, const std::string& text) {
  int64_t number = 0;
  const char* end = text.data() + text.size();
  std::from_chars_result read = std::from_chars(text.data(), end, number);
  if (!text.empty() && read.ec == std::errc() && read.ptr == end)
    sqlite3_bind_int64(statement, index, number);
  else
    bind_text(statement, index, text);
}

// Binds site and path as ?1 and ?2, after a reset.
void bind_key(sqlite3_stmt* statement, const std::string& site, const std::string& path) {
  sqlite3_reset(statement);
  bind_text(statement, 1, site);
  bind_text(statement, 2, path);
}

// Reads identities over a read-only connection of its own, one read
// transaction per lookup, with a small page cache.
class SqliteIdentityReader : public IdentityReader {
 public:
  SqliteIdentityReader() = default;
  SqliteIdentityReader(const SqliteIdentityReader&) = delete;
  SqliteIdentityReader& operator=(const SqliteIdentityReader&) = delete;
  ~SqliteIdentityReader() override { close(); }

  void close() {
    sqlite3_finalize(lookup_);
    sqlite3_close(db_);
    lookup_ = nullptr;
    db_ = nullptr;
  }

  bool open(const std::string& database) {
    if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return false;
    sqlite3_busy_timeout(db_, 10'000);
    return sqlite3_exec(db_, "PRAGMA cache_size = -512", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v3(db_,
                              "SELECT device, inode, size, mtime_ns, ctime_ns, ok FROM records "
                              "WHERE site = ?1 AND path = ?2",
                              -1, SQLITE_PREPARE_PERSISTENT, &lookup_, nullptr) == SQLITE_OK;
  }

  bool look_up(const std::vector<LoadedFile>& files,
               std::vector<std::optional<StoredIdentity>>& found) override {
    found.assign(files.size(), std::nullopt);
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    bool done = true;
    for (size_t n = 0; done && n < files.size(); ++n) {
      bind_key(lookup_, files[n].site, files[n].stored_path);
      int step = sqlite3_step(lookup_);
      done = step == SQLITE_ROW || step == SQLITE_DONE;
      if (step != SQLITE_ROW || sqlite3_column_type(lookup_, 0) == SQLITE_NULL ||
          sqlite3_column_type(lookup_, 1) == SQLITE_NULL ||
          sqlite3_column_type(lookup_, 4) == SQLITE_NULL)
        continue;
      auto number = [this](int column) { return sqlite3_column_int64(lookup_, column); };
      StoredIdentity& stored = found[n].emplace();
      stored.identity =
          FileIdentity{static_cast<uint64_t>(number(0)), static_cast<uint64_t>(number(1)),
                       static_cast<uint64_t>(number(2)), number(3), number(4)};
      stored.with_findings = number(5) == 0;
    }
    sqlite3_reset(lookup_);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return done;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
};

// Answers the workers' lookups on a thread of its own, started by the thread
// that opens the store. SQLite shares file descriptors between the
// connections of a process to one file (its locks are the process's), and a
// worker's descriptors are its own (thread_descriptors.h): so no worker
// opens a connection, and this thread's share the store's.
class SqliteIdentityService {
 public:
  SqliteIdentityService() = default;
  SqliteIdentityService(const SqliteIdentityService&) = delete;
  SqliteIdentityService& operator=(const SqliteIdentityService&) = delete;
  ~SqliteIdentityService() { stop(); }

  // Ends the thread and closes its connection.
  void stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    asked_.notify_all();
    if (thread_.joinable()) thread_.join();
    reader_.close();
  }

  bool start(const std::string& database) {
    if (!reader_.open(database)) return false;
    thread_ = std::thread([this] { answer(); });
    return true;
  }

  // Waits for the answer to one worker's lookup.
  bool look_up(const std::vector<LoadedFile>& files,
               std::vector<std::optional<StoredIdentity>>& found) {
    Request request{&files, &found};
    std::unique_lock<std::mutex> guard(lock_);
    if (stopping_) return false;
    queue_.push_back(&request);
    asked_.notify_one();
    answered_.wait(guard, [&request] { return request.done; });
    return request.ok;
  }

 private:
  struct Request {
    const std::vector<LoadedFile>* files;
    std::vector<std::optional<StoredIdentity>>* found;
    bool done = false, ok = false;
  };

  void answer() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      asked_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Request* request = queue_.front();
      queue_.pop_front();
      guard.unlock();
      bool ok = reader_.look_up(*request->files, *request->found);
      guard.lock();
      request->ok = ok;
      request->done = true;
      answered_.notify_all();
    }
  }

  SqliteIdentityReader reader_;
  std::mutex lock_;
  std::condition_variable asked_, answered_;
  std::deque<Request*> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// A worker's way to the service.
class ServedIdentityReader : public IdentityReader {
 public:
  explicit ServedIdentityReader(SqliteIdentityService& service) : service_(service) {}
  bool look_up(const std::vector<LoadedFile>& files,
               std::vector<std::optional<StoredIdentity>>& found) override {
    return service_.look_up(files, found);
  }

 private:
  SqliteIdentityService& service_;
};

// The WAL's length, in pages, past which a transaction waits for the copies
// to catch up before it begins (64 MiB of 4 KiB pages).
constexpr int kWalFramesAhead = 16384;

// Copies the pages of committed transactions from the WAL into the database
// file on a thread of its own, while the store writes its next transaction:
// the store's connection, which would otherwise stop after each large commit
// to do it, leaves it to this one. Started by the thread that opens the
// store, whose descriptors it shares (see SqliteIdentityService). A copy
// never waits: one that readers keep from the newest pages leaves them to
// the next, or to the store's connection when it closes.
class SqliteCheckpointer {
 public:
  SqliteCheckpointer() = default;
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;
  ~SqliteCheckpointer() { stop(); }

  bool start(const std::string& database) {
    // A connection finds the WAL once it has read the database.
    if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return false;
    }
    thread_ = std::thread([this] { copy_when_committed(); });
    return true;
  }

  // A transaction was committed: its pages are copied once the thread is free.
  void committed() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      pending_ = true;
    }
    wake_.notify_one();
  }

  // Called before a transaction begins. The WAL starts over only at a
  // transaction that begins once every page in it is copied: when it has
  // grown past `frames` pages, waits for the copies asked for, so that it
  // stays about that long.
  void keep_wal_within(int frames) {
    std::unique_lock<std::mutex> guard(lock_);
    if (wal_frames_ <= frames) return;
    done_.wait(guard, [this] { return stopping_ || (!pending_ && !copying_); });
  }

  // Ends the thread and closes its connection.
  void stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_one();
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  void copy_when_committed() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return stopping_ || pending_; });
      if (stopping_) return;
      pending_ = false;
      copying_ = true;
      guard.unlock();
      int frames = 0;
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr);
      guard.lock();
      wal_frames_ = frames;
      copying_ = false;
      done_.notify_all();
    }
  }

  sqlite3* db_ = nullptr;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  bool pending_ = false, copying_ = false, stopping_ = false;
  int wal_frames_ = 0;  // the WAL's length in pages at the last copy
  std::thread thread_;
};

// kInserted: the row was absent and is now written, findings aside;
// kUnknown: the row was there, and is yet to be compared.
enum class StoredRow { kAbsent, kSame, kDifferent, kInserted, kUnknown, kError };

class SqliteStore : public CollectStore {
 public:
  explicit SqliteStore(StoreTarget target) : target_(std::move(target)) {}
  // The readers close first, so that the store's connection, the last,
  // moves the WAL into the database file and removes it.
  ~SqliteStore() override {
    identities_.stop();
    checkpointer_.stop();
    close_database(database_);
  }

  bool open(std::string& error) {
    if (!open_database(target_, database_, indexes_wait_, error)) return false;
    // Without it every file is read, as with --verify; a database made by
    // this open has no rows to look up.
    if (indexes_wait_ || !identities_.start(target_.database)) identities_ok_ = false;
    // Without the thread, the store's connection copies the pages itself.
    std::string ignored;
    checkpointing_ = checkpointer_.start(target_.database) &&
                     execute(database_, "PRAGMA wal_autocheckpoint = 0", ignored);
    return true;
  }

  // Rows go one statement at a time: a batch only spares the driver calls.
  size_t batch_size() const override { return 256; }

  bool begin(std::string& error) override {
    pending_ = BatchCounts{};
    if (checkpointing_) checkpointer_.keep_wal_within(kWalFramesAhead);
    if (!execute(database_, "BEGIN IMMEDIATE", error)) return false;
    // Read under the write lock, and kept so by this transaction's writes,
    // which add findings only beside their row. With no trigger a row tried
    // first changes nothing when it is there already.
    no_lone_findings_ =
        sqlite_number(database_.db, "SELECT NOT EXISTS (SELECT 1 FROM findings)") == 1;
    no_triggers_ = sqlite_number(database_.db,
                                 "SELECT NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = "
                                 "'trigger')") == 1;
    new_likely_ = no_triggers_;
    return true;
  }

  bool store_batch(const std::vector<LoadedFile>& batch, std::string& error) override {
    BatchCounts& counts = pending_;
    if (!mark_unread_seen(batch)) return fail(error);
    for (const LoadedFile& loaded : batch) {
      if (loaded.file.unread) continue;
      bool with_findings = !loaded.file.report.ok();
      // After a new file the next is likely new too: its row is tried first,
      // which spares the lookup.
      StoredRow row = new_likely_ ? insert_if_absent(loaded) : StoredRow::kUnknown;
      if (row == StoredRow::kUnknown) row = stored_row(loaded);
      new_likely_ = no_triggers_ && (row == StoredRow::kInserted || row == StoredRow::kAbsent);
      if (row == StoredRow::kSame) {
        if (!mark_seen(loaded)) return fail(error);
        ++counts.unchanged;
        if (with_findings) ++counts.unchanged_with_findings;
        continue;
      }
      if (row == StoredRow::kError || !store(loaded, row)) return fail(error);
      ++(row == StoredRow::kDifferent ? counts.replaced : counts.added);
      if (with_findings) ++counts.written_with_findings;
    }
    return true;
  }

  bool commit(BatchCounts& committed, std::string& error) override {
    if (!execute(database_, "COMMIT", error)) return false;
    if (checkpointing_) checkpointer_.committed();
    committed = pending_;
    pending_ = BatchCounts{};
    return true;
  }

  void rollback() override {
    std::string ignored;
    pending_ = BatchCounts{};
    execute(database_, "ROLLBACK", ignored);
  }

  std::unique_ptr<IdentityReader> open_identity_reader() const override;
  bool prune(const PruneScope& scope, size_t& pruned, std::string& error) override;
  void record_run(const LoadCounts& counts, bool rolled_back, int status) override;

 private:
  // What the database holds at the file's path: nothing, this very file, or
  // an older one.
  StoredRow stored_row(const LoadedFile& loaded);
  // Writes the file's row unless one is there: kInserted, kUnknown or kError.
  StoredRow insert_if_absent(const LoadedFile& loaded);
  // Gives the file its row (unless kInserted wrote it) and its findings.
  bool store(const LoadedFile& loaded, StoredRow row);
  void bind_row(sqlite3_stmt* statement, const LoadedFile& loaded);
  // A file read again and found unchanged: its times, identity and mark.
  bool mark_seen(const LoadedFile& loaded);
  // The batch's unread files: their times and mark, counted as unchanged.
  bool mark_unread_seen(const std::vector<LoadedFile>& batch);
  bool fail(std::string& error) {
    error = sqlite3_errmsg(database_.db);
    return false;
  }

  StoreTarget target_;
  Database database_;
  mutable SqliteIdentityService identities_;  // the workers' lookups go through it
  SqliteCheckpointer checkpointer_;
  bool checkpointing_ = false;  // the checkpointer copies the pages of each commit
  bool identities_ok_ = true;
  bool indexes_wait_ = false;  // the database is new: its indexes come after the load
  BatchCounts pending_;        // what the open transaction stored
  // In the open transaction: every finding has its file's row; there is no
  // trigger; the next file is likely new.
  bool no_lone_findings_ = false, no_triggers_ = false, new_likely_ = false;
};

StoredRow SqliteStore::stored_row(const LoadedFile& loaded) {
  sqlite3_stmt* lookup = database_.lookup;
  bind_key(lookup, loaded.site, loaded.stored_path);
  int step = sqlite3_step(lookup);
  if (step == SQLITE_DONE) return StoredRow::kAbsent;
  if (step != SQLITE_ROW) return StoredRow::kError;
  bool same = static_cast<uint64_t>(sqlite3_column_int64(lookup, 0)) == *loaded.file.size &&
              sqlite3_column_int64(lookup, 1) == saturated_nanoseconds(*loaded.file.mtime);
  auto stored_md5 = reinterpret_cast<const char*>(sqlite3_column_text(lookup, 2));
  same = same && (stored_md5 == nullptr ? !loaded.file_md5
                                        : loaded.file_md5 && *loaded.file_md5 == stored_md5);
  sqlite3_reset(lookup);
  return same ? StoredRow::kSame : StoredRow::kDifferent;
}

StoredRow SqliteStore::insert_if_absent(const LoadedFile& loaded) {
  sqlite3_stmt* insert = database_.insert_new;
  bind_row(insert, loaded);
  if (sqlite3_step(insert) != SQLITE_DONE) return StoredRow::kError;
  return sqlite3_changes(database_.db) == 1 ? StoredRow::kInserted : StoredRow::kUnknown;
}

void SqliteStore::bind_row(sqlite3_stmt* statement, const LoadedFile& loaded) {
  sqlite3_reset(statement);
  const std::vector<Cell>& cells = loaded.cells;
  static const std::vector<bool> integers = integer_columns();
  for (size_t n = 0; n < cells.size(); ++n) {
    auto index = static_cast<int>(n + 1);
    if (!cells[n])
      sqlite3_bind_null(statement, index);
    else if (integers[n])
      bind_integer_text(statement, index, *cells[n]);
    else
      bind_text(statement, index, *cells[n]);
  }
}

bool SqliteStore::store(const LoadedFile& loaded, StoredRow row) {
  const std::string& path = loaded.stored_path;
  // A file that had no row has no findings when no finding lacks its row.
  bool was_absent = row == StoredRow::kAbsent || row == StoredRow::kInserted;
  if (!(was_absent && no_lone_findings_)) {
    bind_key(database_.delete_findings, loaded.site, path);
    if (sqlite3_step(database_.delete_findings) != SQLITE_DONE) return false;
  }

  if (row != StoredRow::kInserted) {
    sqlite3_stmt* upsert = database_.upsert;
    bind_row(upsert, loaded);
    if (sqlite3_step(upsert) != SQLITE_DONE) return false;
  }

  sqlite3_stmt* insert = database_.insert_finding;
  const std::vector<Finding>& findings = loaded.file.report.findings;
  for (size_t n = 0; n < findings.size(); ++n) {
    bind_key(insert, loaded.site, path);
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(n));
    bind_text(insert, 4, findings[n].code);
    const std::string message = stored_message(findings[n].message);
    bind_text(insert, 5, message);
    if (sqlite3_step(insert) != SQLITE_DONE) return false;
  }
  return true;
}

bool SqliteStore::mark_seen(const LoadedFile& loaded) {
  sqlite3_stmt* seen = database_.seen;
  bind_key(seen, loaded.site, loaded.stored_path);
  bind_text(seen, 3, target_.started);
  // The identity and the mark, the last cells of the row.
  const std::vector<Cell>& cells = loaded.cells;
  for (int n = 0; n < 4; ++n) {
    const Cell& cell = cells[cells.size() - 4 + static_cast<size_t>(n)];
    if (cell)
      bind_integer_text(seen, 4 + n, *cell);
    else
      sqlite3_bind_null(seen, 4 + n);
  }
  return sqlite3_step(seen) == SQLITE_DONE;
}

bool SqliteStore::mark_unread_seen(const std::vector<LoadedFile>& batch) {
  sqlite3_stmt* statement = database_.unread_seen;
  BatchCounts& counts = pending_;
  size_t bound = 0;
  const LoadedFile* last = nullptr;
  auto run = [&] {
    for (; bound < kUnreadPerStatement; ++bound) {
      bind_text(statement, static_cast<int>(3 + 2 * bound), last->site);
      bind_text(statement, static_cast<int>(4 + 2 * bound), last->stored_path);
    }
    bound = 0;
    return sqlite3_step(statement) == SQLITE_DONE;
  };
  for (const LoadedFile& loaded : batch) {
    if (!loaded.file.unread) continue;
    if (bound == 0) {
      sqlite3_reset(statement);
      bind_text(statement, 1, target_.started);
      sqlite3_bind_int64(statement, 2, target_.run_mark);
    }
    bind_text(statement, static_cast<int>(3 + 2 * bound), loaded.site);
    bind_text(statement, static_cast<int>(4 + 2 * bound), loaded.stored_path);
    last = &loaded;
    ++counts.unchanged;
    if (loaded.stored_with_findings) ++counts.unchanged_with_findings;
    if (++bound == kUnreadPerStatement && !run()) return false;
  }
  return bound == 0 || run();
}

bool SqliteStore::prune(const PruneScope& scope, size_t& pruned, std::string& error) {
  if (scope.roots.empty()) return true;
  if (!execute(database_, "BEGIN IMMEDIATE", error)) return false;
  std::vector<std::pair<std::string, std::string>> gone;  // site and path
  sqlite3_stmt* paths = nullptr;
  // Only rows that this run did not find.
  const char* list = scope.sites_from_folders
                         ? "SELECT site, path FROM records WHERE run_mark IS NOT ?2"
                         : "SELECT site, path FROM records WHERE site = ?1 AND run_mark IS NOT ?2";
  bool listed = sqlite3_prepare_v2(database_.db, list, -1, &paths, nullptr) == SQLITE_OK;
  if (listed && !scope.sites_from_folders) bind_text(paths, 1, target_.site);
  if (listed) sqlite3_bind_int64(paths, 2, target_.run_mark);
  auto column = [&paths](int n) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(paths, n)),
                       static_cast<size_t>(sqlite3_column_bytes(paths, n)));
  };
  int step = SQLITE_DONE;
  while (listed && (step = sqlite3_step(paths)) == SQLITE_ROW) {
    std::string site = column(0), path = column(1);
    // Checked under the write lock that the delete holds too.
    if (in_prune_scope(scope, target_.site, site, path) && file_is_gone(original_text(path)))
      gone.emplace_back(std::move(site), std::move(path));
  }
  sqlite3_finalize(paths);
  bool done = listed && step == SQLITE_DONE;
  sqlite3_stmt* remove = nullptr;
  done =
      done && sqlite3_prepare_v2(database_.db, "DELETE FROM records WHERE site = ?1 AND path = ?2",
                                 -1, &remove, nullptr) == SQLITE_OK;
  for (size_t n = 0; done && n < gone.size(); ++n) {
    for (sqlite3_stmt* statement : {database_.delete_findings, remove}) {
      bind_key(statement, gone[n].first, gone[n].second);
      done = done && sqlite3_step(statement) == SQLITE_DONE;
    }
  }
  sqlite3_finalize(remove);
  if (!done) {
    error = sqlite3_errmsg(database_.db);
    rollback();
    return false;
  }
  if (!execute(database_, "COMMIT", error)) return false;
  pruned = gone.size();
  return true;
}

void SqliteStore::record_run(const LoadCounts& counts, bool rolled_back, int status) {
  // A failure leaves them to the next open, which makes them.
  std::string ignored;
  if (indexes_wait_) indexes_wait_ = !execute(database_, schema_indexes().c_str(), ignored);
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(database_.db,
                         "INSERT INTO collect_runs (site, started, finished, added, replaced, "
                         "unchanged, with_findings, unreadable, pruned, rolled_back, status) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                         -1, &insert, nullptr) == SQLITE_OK) {
    std::string finished = utc_now();
    bind_text(insert, 1, target_.site);
    bind_text(insert, 2, target_.started);
    bind_text(insert, 3, finished);
    size_t numbers[] = {counts.added,         counts.replaced,   counts.unchanged,
                        counts.with_findings, counts.unreadable, counts.pruned};
    for (int n = 0; n < 6; ++n)
      sqlite3_bind_int64(insert, 4 + n, static_cast<sqlite3_int64>(numbers[n]));
    sqlite3_bind_int(insert, 10, rolled_back ? 1 : 0);
    sqlite3_bind_int(insert, 11, status);
    sqlite3_step(insert);
  }
  sqlite3_finalize(insert);
}

std::unique_ptr<IdentityReader> SqliteStore::open_identity_reader() const {
  if (!identities_ok_) return nullptr;
  return std::make_unique<ServedIdentityReader>(identities_);
}

}  // namespace

std::unique_ptr<CollectStore> open_sqlite_store(const StoreTarget& target, std::string& error) {
  auto store = std::make_unique<SqliteStore>(target);
  if (!store->open(error)) return nullptr;
  return store;
}

}  // namespace ktq
