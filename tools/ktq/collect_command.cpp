#include "collect_command.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <unordered_set>
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include "civil_time.h"
#include "hex_text.h"
#include "check_command.h"
#include "ordered_work.h"
#include "crypto_primitives.h"
#include "progress_line.h"
#include "record_report.h"
#include "terminal_text.h"

namespace ktq {

const char kCollectSchemaVersion1[] = R"(CREATE TABLE IF NOT EXISTS records (
  path TEXT PRIMARY KEY,        -- absolute path of the file, as found
  size INTEGER NOT NULL,        -- bytes
  mtime_ns INTEGER NOT NULL,    -- modification time, ns since 1970-01-01 UTC
  mtime TEXT NOT NULL,          -- the same, YYYY-MM-DDTHH:MM:SSZ
  file_md5 TEXT,                -- MD5 of the whole file; NULL when too large to read
  ok INTEGER NOT NULL,          -- 1 when the record has no findings
  codes TEXT NOT NULL,          -- its finding codes, space-separated, '' when ok
  sum TEXT,                     -- SUM as the header states it
  computed_sum TEXT,            -- MD5 of the body found
  version TEXT,
  os_major INTEGER, os_minor INTEGER, os_build INTEGER,
  sp_major INTEGER, sp_minor INTEGER,
  architecture INTEGER,         -- processor-architecture code: 0 x86, 9 x64, 12 ARM64...
  architecture_name TEXT,
  date TEXT,                    -- the Date as written, local time with offset
  utc TEXT,                     -- the Date as UTC, YYYY-MM-DDTHH:MM:SSZ
  utc_offset_minutes INTEGER,   -- positive east of UTC
  lcid INTEGER,
  locale_name TEXT,             -- ICU's name for the LCID, e.g. en_US
  id TEXT,                      -- the installation identifier
  id_cut INTEGER,               -- 1 when the ID had no end tag
  cipher TEXT,                  -- 'R' (RC4) or 'X' (XOR mask)
  payload TEXT,                 -- the deciphered survey text when it is UTF-8
  payload_utf8 INTEGER,
  payload_hex TEXT              -- the deciphered bytes in hex when they are not UTF-8
);
CREATE TABLE IF NOT EXISTS findings (
  path TEXT NOT NULL REFERENCES records(path),
  seq INTEGER NOT NULL,         -- 0, 1, ... in the order found
  code TEXT NOT NULL,           -- a finding code, see ktq inspect --help
  message TEXT NOT NULL,
  PRIMARY KEY (path, seq)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS findings_by_code ON findings(code);
CREATE INDEX IF NOT EXISTS records_by_os ON records(os_major, os_minor, os_build);
)";

const char kCollectSchema[] = R"(CREATE TABLE IF NOT EXISTS records (
  path TEXT PRIMARY KEY,        -- absolute path of the file, as found
  size INTEGER NOT NULL,        -- bytes
  mtime_ns INTEGER NOT NULL,    -- modification time, ns since 1970-01-01 UTC
  mtime TEXT NOT NULL,          -- the same, YYYY-MM-DDTHH:MM:SSZ (UTC)
  file_md5 TEXT,                -- MD5 of the whole file; NULL when too large to read
  ok INTEGER NOT NULL,          -- 1 when the record has no findings
  codes TEXT NOT NULL,          -- its finding codes, space-separated, '' when ok
  sum TEXT,                     -- SUM as the header states it
  computed_sum TEXT,            -- MD5 of the body found
  version TEXT,
  os_major INTEGER, os_minor INTEGER, os_build INTEGER,
  sp_major INTEGER, sp_minor INTEGER,
  architecture INTEGER,         -- processor-architecture code: 0 x86, 9 x64, 12 ARM64...
  architecture_name TEXT,
  date TEXT,                    -- the Date as written, local time with offset
  date_at_offset_utc TEXT,      -- the Date less its offset, YYYY-MM-DDTHH:MM:SSZ: UTC unless daylight time was in force
  utc_offset_minutes INTEGER,   -- positive east of UTC
  lcid INTEGER,
  locale_name TEXT,             -- ICU's name for the LCID, e.g. en_US
  id TEXT,                      -- the installation identifier
  id_cut INTEGER,               -- 1 when the ID had no end tag
  cipher TEXT,                  -- 'R' (RC4) or 'X' (XOR mask)
  payload TEXT,                 -- the deciphered survey text when it is UTF-8
  payload_utf8 INTEGER,
  payload_hex TEXT,             -- the deciphered bytes in hex when they are not UTF-8
  first_seen TEXT,              -- UTC start of the first run that stored the file, YYYY-MM-DDTHH:MM:SSZ
  last_seen TEXT                -- UTC start of the latest run that found it
);
CREATE TABLE IF NOT EXISTS findings (
  path TEXT NOT NULL REFERENCES records(path),
  seq INTEGER NOT NULL,         -- 0, 1, ... in the order found
  code TEXT NOT NULL,           -- a finding code, see ktq inspect --help
  message TEXT NOT NULL,
  PRIMARY KEY (path, seq)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS findings_by_code ON findings(code);
CREATE INDEX IF NOT EXISTS records_by_os ON records(os_major, os_minor, os_build);
CREATE TABLE IF NOT EXISTS collect_runs (
  run INTEGER PRIMARY KEY,      -- 1, 2, ... in the order run
  started TEXT NOT NULL,        -- UTC, YYYY-MM-DDTHH:MM:SSZ
  finished TEXT NOT NULL,
  added INTEGER NOT NULL, replaced INTEGER NOT NULL, unchanged INTEGER NOT NULL,
  with_findings INTEGER NOT NULL, unreadable INTEGER NOT NULL,
  pruned INTEGER NOT NULL,      -- rows removed by --prune
  rolled_back INTEGER NOT NULL, -- 1 when a write failed and the open transaction was rolled back
  status INTEGER NOT NULL       -- the run's exit status
);
)";

namespace {

// A ktq database carries ktq's application_id and its schema version in
// user_version. Databases of earlier ktq releases carry no application_id:
// they are known by their schema, exactly as that release created it.
// Version 1 lacked first_seen, last_seen and collect_runs; it is migrated
// in place, every row kept.
constexpr int64_t kSchemaVersion = 2;

constexpr const char* kMigrateFrom1 =
    "ALTER TABLE records ADD COLUMN first_seen TEXT; ALTER TABLE records ADD COLUMN last_seen TEXT;"
    "ALTER TABLE records RENAME COLUMN utc TO date_at_offset_utc;"
    "CREATE TABLE IF NOT EXISTS collect_runs (run INTEGER PRIMARY KEY, started TEXT NOT NULL, "
    "finished TEXT NOT NULL, added INTEGER NOT NULL, replaced INTEGER NOT NULL, unchanged INTEGER "
    "NOT NULL, "
    "with_findings INTEGER NOT NULL, unreadable INTEGER NOT NULL, pruned INTEGER NOT NULL, "
    "rolled_back INTEGER NOT NULL, status INTEGER NOT NULL);";

constexpr const char* kLookupSql = "SELECT size, mtime_ns, file_md5 FROM records WHERE path = ?1";
constexpr const char* kDeleteFindingsSql = "DELETE FROM findings WHERE path = ?1";
constexpr const char* kInsertFindingSql =
    "INSERT INTO findings (path, seq, code, message) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kUpsertSql =
    "INSERT INTO records (path, size, mtime_ns, mtime, file_md5, ok, codes, sum, computed_sum, "
    "version, "
    "os_major, os_minor, os_build, sp_major, sp_minor, architecture, architecture_name, date, "
    "date_at_offset_utc, "
    "utc_offset_minutes, lcid, locale_name, id, id_cut, cipher, payload, payload_utf8, "
    "payload_hex, "
    "first_seen, last_seen) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
    "?20, "
    "?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?29) "
    "ON CONFLICT (path) DO UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns, "
    "mtime = excluded.mtime, file_md5 = excluded.file_md5, ok = excluded.ok, codes = "
    "excluded.codes, "
    "sum = excluded.sum, computed_sum = excluded.computed_sum, version = excluded.version, "
    "os_major = excluded.os_major, os_minor = excluded.os_minor, os_build = excluded.os_build, "
    "sp_major = excluded.sp_major, sp_minor = excluded.sp_minor, architecture = "
    "excluded.architecture, "
    "architecture_name = excluded.architecture_name, date = excluded.date, date_at_offset_utc = "
    "excluded.date_at_offset_utc, "
    "utc_offset_minutes = excluded.utc_offset_minutes, lcid = excluded.lcid, "
    "locale_name = excluded.locale_name, id = excluded.id, id_cut = excluded.id_cut, "
    "cipher = excluded.cipher, payload = excluded.payload, payload_utf8 = excluded.payload_utf8, "
    "payload_hex = excluded.payload_hex, first_seen = ifnull(first_seen, excluded.first_seen), "
    "last_seen = excluded.last_seen";
constexpr const char* kSeenSql =
    "UPDATE records SET last_seen = ?2, first_seen = ifnull(first_seen, ?2) WHERE path = ?1";

// A record as a worker leaves it for the loader.
struct LoadedFile {
  CheckedFile file;
  std::optional<std::string> file_md5;
};

LoadedFile load_one(const RecordInput& input, FolderCursor& cursor) {
  LoadedFile loaded;
  loaded.file.path = input.path;
  if (input.failure) {
    loaded.file.report.findings.push_back(*input.failure);
    return loaded;
  }
  std::error_code failure;
  std::filesystem::path absolute = std::filesystem::absolute(input.path, failure);
  if (!failure) loaded.file.path = absolute.lexically_normal().string();
  Finding problem;
  std::optional<std::string> bytes = read_record_file(input, cursor, loaded.file, &problem);
  if (!bytes) {
    loaded.file.report.findings.push_back(std::move(problem));
    return loaded;
  }
  const std::string& content = *bytes;
  uint8_t digest[16];
  if (md5_digest(content.data(), content.size(), digest)) {
    loaded.file_md5 =
        upper_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  }
  loaded.file.report = inspect_record(content);
  return loaded;
}

// The open database and its prepared statements.
struct Database {
  sqlite3* db = nullptr;
  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* delete_findings = nullptr;
  sqlite3_stmt* insert_finding = nullptr;
  sqlite3_stmt* seen = nullptr;
};

void close_database(Database& database) {
  for (sqlite3_stmt* statement : {database.lookup, database.upsert, database.delete_findings,
                                  database.insert_finding, database.seen}) {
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

bool prepare(Database& database, const char* sql, sqlite3_stmt** statement, std::string& error) {
  if (sqlite3_prepare_v3(database.db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) ==
      SQLITE_OK) {
    return true;
  }
  error = sqlite3_errmsg(database.db);
  return false;
}

// A number the query gives in its first row and column; nothing when it fails.
std::optional<int64_t> query_number(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::optional<int64_t> number;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    number = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return number;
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

// kOurs is the current version; kVersion1 (marked) and kOursUnmarked
// (version 1 of an earlier release, no marker) are migrated.
enum class DatabaseKind { kNew, kOurs, kVersion1, kOursUnmarked, kRefused };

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
  std::optional<int64_t> application = query_number(database.db, "PRAGMA application_id");
  std::optional<int64_t> version = query_number(database.db, "PRAGMA user_version");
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

// Opens or creates the database with its tables, refusing one that belongs
// to something else before changing anything in it. WAL keeps every
// committed transaction whole when the process dies at any point.
bool open_database(const std::string& path, Database& database, std::string& error) {
  if (sqlite3_open_v2(path.c_str(), &database.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    error = database.db != nullptr ? sqlite3_errmsg(database.db) : "out of memory";
    return false;
  }
  sqlite3_busy_timeout(database.db, 10'000);
  if (DatabaseCheck check = check_database(database); check.kind == DatabaseKind::kRefused) {
    error = check.refusal;
    return false;
  }
  if (!execute(database, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", error))
    return false;
  // Another run may have created the tables meanwhile: look again inside the
  // transaction that creates or marks them.
  if (!execute(database, "BEGIN IMMEDIATE", error)) return false;
  DatabaseCheck check = check_database(database);
  if (check.kind == DatabaseKind::kRefused) {
    error = check.refusal;
    std::string ignored;
    execute(database, "ROLLBACK", ignored);
    return false;
  }
  // A new database gets the tables; one of version 1 gets the new columns
  // and table, and the marker, and keeps every row.
  std::string setup = check.kind == DatabaseKind::kNew    ? std::string(kCollectSchema)
                      : check.kind == DatabaseKind::kOurs ? std::string()
                                                          : std::string(kMigrateFrom1);
  if (check.kind != DatabaseKind::kOurs) {
    setup += "PRAGMA application_id = " + std::to_string(kApplicationId) +
             "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
  }
  if (!execute(database, setup.c_str(), error) || !execute(database, "COMMIT", error)) return false;
  return prepare(database, kLookupSql, &database.lookup, error) &&
         prepare(database, kUpsertSql, &database.upsert, error) &&
         prepare(database, kDeleteFindingsSql, &database.delete_findings, error) &&
         prepare(database, kInsertFindingSql, &database.insert_finding, error) &&
         prepare(database, kSeenSql, &database.seen, error);
}

// Whole seconds at or before a count of nanoseconds.
int64_t floor_seconds(int64_t nanoseconds) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  return nanoseconds >= 0 ? nanoseconds / kPerSecond
                          : -((-nanoseconds + kPerSecond - 1) / kPerSecond);
}

void bind_text(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
  if (text)
    sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                      SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(statement, index);
}

template <class Number>
void bind_number(sqlite3_stmt* statement, int index, const std::optional<Number>& number) {
  if (number)
    sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(*number));
  else
    sqlite3_bind_null(statement, index);
}

enum class StoredRow { kAbsent, kSame, kDifferent, kError };

// What the database holds at the file's path: nothing, this very file, or
// an older one.
StoredRow stored_row(Database& database, const LoadedFile& loaded) {
  sqlite3_stmt* lookup = database.lookup;
  sqlite3_reset(lookup);
  sqlite3_bind_text(lookup, 1, loaded.file.path.data(), static_cast<int>(loaded.file.path.size()),
                    SQLITE_STATIC);
  int step = sqlite3_step(lookup);
  if (step == SQLITE_DONE) return StoredRow::kAbsent;
  if (step != SQLITE_ROW) return StoredRow::kError;
  bool same = static_cast<uint64_t>(sqlite3_column_int64(lookup, 0)) == *loaded.file.size &&
              sqlite3_column_int64(lookup, 1) == *loaded.file.mtime_ns;
  auto stored_md5 = reinterpret_cast<const char*>(sqlite3_column_text(lookup, 2));
  same = same && (stored_md5 == nullptr ? !loaded.file_md5
                                        : loaded.file_md5 && *loaded.file_md5 == stored_md5);
  sqlite3_reset(lookup);
  return same ? StoredRow::kSame : StoredRow::kDifferent;
}

bool store(Database& database, const LoadedFile& loaded, const std::string& seen_at) {
  const CheckedFile& file = loaded.file;
  const RecordReport& report = file.report;
  const std::string& path = file.path;
  auto int_path = static_cast<int>(path.size());

  sqlite3_stmt* remove = database.delete_findings;
  sqlite3_reset(remove);
  sqlite3_bind_text(remove, 1, path.data(), int_path, SQLITE_STATIC);
  if (sqlite3_step(remove) != SQLITE_DONE) return false;

  sqlite3_stmt* upsert = database.upsert;
  sqlite3_reset(upsert);
  sqlite3_clear_bindings(upsert);
  const std::optional<OsVersion>& os = report.os;
  auto os_field = [&os](uint32_t OsVersion::*field) {
    return os ? std::optional<uint32_t>((*os).*field) : std::nullopt;
  };
  auto text = [](const char* value) { return std::optional<std::string>(value); };
  sqlite3_bind_text(upsert, 1, path.data(), int_path, SQLITE_STATIC);
  bind_number(upsert, 2, file.size);
  bind_number(upsert, 3, file.mtime_ns);
  bind_text(upsert, 4, format_utc_seconds(floor_seconds(*file.mtime_ns)));
  bind_text(upsert, 5, loaded.file_md5);
  sqlite3_bind_int(upsert, 6, report.ok() ? 1 : 0);
  bind_text(upsert, 7, finding_codes(report));
  bind_text(upsert, 8, report.sum);
  bind_text(upsert, 9, report.computed_sum);
  bind_text(upsert, 10, report.version);
  bind_number(upsert, 11, os_field(&OsVersion::major));
  bind_number(upsert, 12, os_field(&OsVersion::minor));
  bind_number(upsert, 13, os_field(&OsVersion::build));
  bind_number(upsert, 14, os_field(&OsVersion::service_pack_major));
  bind_number(upsert, 15, os_field(&OsVersion::service_pack_minor));
  bind_number(upsert, 16, os_field(&OsVersion::architecture));
  bind_text(upsert, 17, os ? text(architecture_name(os->architecture)) : std::nullopt);
  bind_text(upsert, 18, report.date);
  bind_text(upsert, 19, report.utc);
  bind_number(upsert, 20, report.utc_offset_minutes);
  bind_number(upsert, 21, report.lcid);
  bind_text(upsert, 22, report.locale_name);
  bind_text(upsert, 23, report.id);
  bind_number(upsert, 24, report.id ? std::optional<int>(report.id_cut) : std::nullopt);
  bind_text(
      upsert, 25,
      report.cipher ? std::optional<std::string>(std::string(1, *report.cipher)) : std::nullopt);
  bool utf8 = report.payload && report.payload_is_utf8;
  bind_text(upsert, 26, utf8 ? report.payload : std::nullopt);
  bind_number(upsert, 27,
              report.payload ? std::optional<int>(report.payload_is_utf8) : std::nullopt);
  bind_text(upsert, 28,
            report.payload && !utf8 ? std::optional<std::string>(upper_hex(*report.payload))
                                    : std::nullopt);
  bind_text(upsert, 29, seen_at);
  if (sqlite3_step(upsert) != SQLITE_DONE) return false;

  sqlite3_stmt* insert = database.insert_finding;
  for (size_t n = 0; n < report.findings.size(); ++n) {
    const Finding& finding = report.findings[n];
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, path.data(), int_path, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(n));
    sqlite3_bind_text(insert, 3, finding.code.data(), static_cast<int>(finding.code.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, finding.message.data(), static_cast<int>(finding.message.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) return false;
  }
  return true;
}

struct LoadCounts {
  size_t added = 0, replaced = 0, unchanged = 0, with_findings = 0, unreadable = 0, pruned = 0;
};

std::string utc_now() {
  auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  return format_utc_seconds(std::chrono::duration_cast<std::chrono::seconds>(since_1970).count());
}

bool mark_seen(Database& database, const std::string& path, const std::string& seen_at) {
  sqlite3_stmt* seen = database.seen;
  sqlite3_reset(seen);
  sqlite3_bind_text(seen, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
  sqlite3_bind_text(seen, 2, seen_at.data(), static_cast<int>(seen_at.size()), SQLITE_STATIC);
  return sqlite3_step(seen) == SQLITE_DONE;
}

// Removes, in one transaction, the rows (and findings) of files under one
// of the roots that this run did not find.
bool prune(Database& database, const std::vector<std::string>& roots,
           const std::unordered_set<std::string>& seen, size_t& pruned, std::string& error) {
  if (roots.empty()) return true;
  if (!execute(database, "BEGIN IMMEDIATE", error)) return false;
  std::vector<std::string> gone;
  sqlite3_stmt* paths = nullptr;
  bool listed =
      sqlite3_prepare_v2(database.db, "SELECT path FROM records", -1, &paths, nullptr) == SQLITE_OK;
  int step = SQLITE_DONE;
  while (listed && (step = sqlite3_step(paths)) == SQLITE_ROW) {
    std::string path(reinterpret_cast<const char*>(sqlite3_column_text(paths, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(paths, 0)));
    bool under = std::any_of(roots.begin(), roots.end(), [&path](const std::string& root) {
      return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
             (root.back() == '/' || path[root.size()] == '/');
    });
    if (under && seen.count(path) == 0) gone.push_back(std::move(path));
  }
  sqlite3_finalize(paths);
  bool done = listed && step == SQLITE_DONE;
  sqlite3_stmt* remove = nullptr;
  done = done && sqlite3_prepare_v2(database.db, "DELETE FROM records WHERE path = ?1", -1, &remove,
                                    nullptr) == SQLITE_OK;
  for (size_t n = 0; done && n < gone.size(); ++n) {
    for (sqlite3_stmt* statement : {database.delete_findings, remove}) {
      sqlite3_reset(statement);
      sqlite3_bind_text(statement, 1, gone[n].data(), static_cast<int>(gone[n].size()),
                        SQLITE_STATIC);
      done = done && sqlite3_step(statement) == SQLITE_DONE;
    }
  }
  sqlite3_finalize(remove);
  if (!done) {
    error = sqlite3_errmsg(database.db);
    std::string ignored;
    execute(database, "ROLLBACK", ignored);
    return false;
  }
  if (!execute(database, "COMMIT", error)) return false;
  pruned = gone.size();
  return true;
}

// One row of collect_runs for this run; a database that cannot take it (the
// disk that failed the load) has been reported already.
void record_run(Database& database, const std::string& started, const LoadCounts& counts,
                bool rolled_back, int status) {
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(
          database.db,
          "INSERT INTO collect_runs (started, finished, added, replaced, unchanged, with_findings, "
          "unreadable, pruned, rolled_back, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
          "?10)",
          -1, &insert, nullptr) == SQLITE_OK) {
    std::string finished = utc_now();
    sqlite3_bind_text(insert, 1, started.data(), static_cast<int>(started.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, finished.data(), static_cast<int>(finished.size()), SQLITE_STATIC);
    size_t numbers[] = {counts.added,         counts.replaced,   counts.unchanged,
                        counts.with_findings, counts.unreadable, counts.pruned};
    for (int n = 0; n < 6; ++n)
      sqlite3_bind_int64(insert, 3 + n, static_cast<sqlite3_int64>(numbers[n]));
    sqlite3_bind_int(insert, 9, rolled_back ? 1 : 0);
    sqlite3_bind_int(insert, 10, status);
    sqlite3_step(insert);
  }
  sqlite3_finalize(insert);
}

// Rows written in the open transaction, counted once it commits.
struct PendingCounts {
  size_t added = 0, replaced = 0, with_findings = 0;

  void commit_into(LoadCounts& counts) {
    counts.added += added;
    counts.replaced += replaced;
    counts.with_findings += with_findings;
    *this = PendingCounts{};
  }
};

void print_counts(std::ostream& out, const CollectOptions& options, const LoadCounts& counts,
                  bool failed, int status) {
  if (options.json) {
    nlohmann::ordered_json summary = {{"database", options.database},
                                      {"added", counts.added},
                                      {"replaced", counts.replaced},
                                      {"unchanged", counts.unchanged},
                                      {"with_findings", counts.with_findings},
                                      {"unreadable", counts.unreadable},
                                      {"pruned", counts.pruned},
                                      {"rolled_back", failed},
                                      {"status", status}};
    out << summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    return;
  }
  if (options.quiet) return;
  out << terminal_name(options.database) << ": " << counts.added << " added, " << counts.replaced
      << " replaced, " << counts.unchanged << " unchanged (" << counts.with_findings
      << " with findings), " << counts.unreadable << " unreadable"
      << (options.prune ? ", " + std::to_string(counts.pruned) + " pruned" : std::string())
      << (failed ? "; the last transaction was rolled back" : "") << '\n';
}

}  // namespace

int collect_records(InputWalk& walk, const CollectOptions& options, std::ostream& out,
                    std::ostream& err) {
  Database database;
  std::string error;
  // Opened once the walk has found an input, so that a run refused for
  // finding none leaves the database as it was.
  bool tried = false, opened = false;
  auto open_once = [&] {
    if (tried) return opened;
    tried = true;
    if (open_database(options.database, database, error)) return opened = true;
    err << "ktq: cannot use the database " << terminal_name(options.database) << ": "
        << terminal_safe(error) << '\n';
    close_database(database);
    return false;
  };
  int status = kExitOk;
  LoadCounts counts;
  PendingCounts pending;
  const std::string started = utc_now();
  std::unordered_set<std::string> seen;  // every path this run found, for --prune
  ProgressLine progress = start_progress(0, options.quiet);
  bool in_transaction = false;
  size_t written = 0;  // rows written in the open transaction
  bool failed = false;
  std::atomic<size_t> found{0};
  std::atomic<bool> walked{false};
  RecordInputs& inputs = walk.inputs();
  auto load = [&](size_t i, LoadedFile& loaded) {
    const RecordReport& report = loaded.file.report;
    update_progress(progress, i + 1);
    if (options.prune) seen.insert(loaded.file.path);
    if (report.input_failed()) {
      status = kExitUnreadable;
      ++counts.unreadable;
      finish_progress(progress);
      for (const Finding& finding : report.findings) {
        err << "ktq: " << finding.code << ": " << terminal_safe(finding.message) << '\n';
      }
      return true;
    }
    if (!report.ok() && options.strict) status = worse_status(status, kExitFindings);
    if (!in_transaction && !execute(database, "BEGIN IMMEDIATE", error)) {
      failed = true;
      return false;
    }
    in_transaction = true;
    StoredRow row = stored_row(database, loaded);
    if (row == StoredRow::kSame) {
      // Already stored, by an earlier run: no rollback can take it away.
      ++counts.unchanged;
      if (!report.ok()) ++counts.with_findings;
      if (!mark_seen(database, loaded.file.path, started)) {
        error = sqlite3_errmsg(database.db);
        failed = true;
        return false;
      }
    } else if (row == StoredRow::kError || !store(database, loaded, started)) {
      error = sqlite3_errmsg(database.db);
      failed = true;
      return false;
    } else {
      ++(row == StoredRow::kAbsent ? pending.added : pending.replaced);
      if (!report.ok()) ++pending.with_findings;
    }
    if (++written >= options.records_per_transaction) {
      written = 0;
      in_transaction = false;
      if (!execute(database, "COMMIT", error)) {
        failed = true;
        return false;
      }
      pending.commit_into(counts);
    }
    return true;
  };
  run_fed_in_order<std::vector<LoadedFile>>(
      options.threads,
      [&]() -> std::optional<size_t> {
        bool more = walk.step();
        found = inputs.files.size();
        walked = !more;
        return more ? std::optional<size_t>(inputs.files.size()) : std::nullopt;
      },
      [&] { return FolderCursor(inputs.folders); },
      [&](FolderCursor& cursor, size_t begin, size_t end, std::vector<LoadedFile>& loaded) {
        loaded.clear();
        for (size_t i = begin; i < end; ++i) loaded.push_back(load_one(inputs.files[i], cursor));
      },
      [&](size_t begin, size_t, std::vector<LoadedFile>& loaded) {
        if (!open_once()) return false;
        progress.total = found;
        progress.total_final = walked;
        for (size_t n = 0; n < loaded.size(); ++n) {
          if (!load(begin + n, loaded[n])) return false;
        }
        return true;
      },
      [] {}, [](FolderCursor&) {});
  finish_progress(progress);
  if (inputs.files.empty() && !options.allow_empty) {
    err << kNoInputsMessage;
    return kExitUsage;
  }
  if (!open_once()) return kExitUnreadable;
  if (!failed && in_transaction && !execute(database, "COMMIT", error)) failed = true;
  if (!failed) pending.commit_into(counts);
  if (failed) {
    std::string ignored;
    execute(database, "ROLLBACK", ignored);
    err << "ktq: cannot write to the database " << terminal_name(options.database) << ": "
        << terminal_safe(error) << '\n';
    status = kExitUnreadable;
  }
  if (!failed && options.prune) {
    // A run that could not read everything cannot tell a gone file from an
    // unreadable one: it removes nothing.
    if (counts.unreadable > 0) {
      err << "ktq: --prune removed nothing: some inputs could not be read\n";
    } else if (!prune(database, options.prune_roots, seen, counts.pruned, error)) {
      err << "ktq: cannot prune the database " << terminal_name(options.database) << ": "
          << terminal_safe(error) << '\n';
      failed = true;
      status = kExitUnreadable;
    }
  }
  record_run(database, started, counts, failed, status);
  close_database(database);
  print_counts(out, options, counts, failed, status);
  return status;
}

}  // namespace ktq
