#include "store_schema.h"

#include <cstring>
#include <iterator>

namespace ktq {

const RecordColumn kRecordColumnTable[] = {
    {"site", "TEXT NOT NULL", "text NOT NULL", "the collector's --site, by default its host name",
     nullptr, false, 3},
    {"path", "TEXT NOT NULL", "text NOT NULL", "absolute path of the file, as found", nullptr,
     false},
    {"size", "INTEGER NOT NULL", "bigint NOT NULL", "bytes", nullptr, false},
    {"mtime_ns", "INTEGER NOT NULL", "bigint NOT NULL",
     "modification time, ns since 1970-01-01 UTC", nullptr, false},
    {"mtime", "TEXT NOT NULL", "timestamptz NOT NULL", "the same, YYYY-MM-DDTHH:MM:SSZ (UTC)",
     "the same, to the second", false},
    {"file_md5", "TEXT", "text", "MD5 of the whole file; NULL when too large to read", nullptr,
     false},
    {"ok", "INTEGER NOT NULL", "integer NOT NULL", "1 when the record has no findings", nullptr,
     false},
    {"codes", "TEXT NOT NULL", "text NOT NULL", "its finding codes, space-separated, '' when ok",
     nullptr, false},
    {"sum", "TEXT", "text", "SUM as the header states it", nullptr, false},
    {"computed_sum", "TEXT", "text", "MD5 of the body found", nullptr, false},
    {"version", "TEXT", "text", "", nullptr, false},
    {"os_major", "INTEGER", "bigint", "", nullptr, true},
    {"os_minor", "INTEGER", "bigint", "", nullptr, true},
    {"os_build", "INTEGER", "bigint", "", nullptr, false},
    {"sp_major", "INTEGER", "bigint", "", nullptr, true},
    {"sp_minor", "INTEGER", "bigint", "", nullptr, false},
    {"architecture", "INTEGER", "bigint", "processor-architecture code: 0 x86, 9 x64, 12 ARM64...",
     nullptr, false},
    {"architecture_name", "TEXT", "text", "", nullptr, false},
    {"date", "TEXT", "text", "the Date as written, local time with offset", nullptr, false},
    {"date_at_offset_utc", "TEXT", "text",
     "the Date less its offset, YYYY-MM-DDTHH:MM:SSZ: UTC unless daylight time was in force",
     nullptr, false},
    {"utc_offset_minutes", "INTEGER", "integer", "positive east of UTC", nullptr, false},
    {"lcid", "INTEGER", "bigint", "", nullptr, false},
    {"locale_name", "TEXT", "text", "ICU's name for the LCID, e.g. en_US", nullptr, false},
    {"id", "TEXT", "text", "the installation identifier", nullptr, false},
    {"id_cut", "INTEGER", "integer", "1 when the ID had no end tag", nullptr, false},
    {"cipher", "TEXT", "text", "'R' (RC4) or 'X' (XOR mask)", nullptr, false},
    {"payload", "TEXT", "text", "the deciphered survey text when it is UTF-8",
     "the deciphered survey text when it is UTF-8 without NUL", false},
    {"payload_utf8", "INTEGER", "integer", "", nullptr, false},
    {"payload_hex", "TEXT", "text", "the deciphered bytes in hex when they are not UTF-8",
     "the deciphered bytes in hex otherwise", false},
    {"first_seen", "TEXT", "timestamptz",
     "UTC start of the first run that stored the file, YYYY-MM-DDTHH:MM:SSZ",
     "start of the first run that stored the file", false, 2},
    {"last_seen", "TEXT", "timestamptz", "UTC start of the latest run that found it",
     "start of the latest run that found it", false, 2},
    // A file whose device, inode, size and both times are as stored is not
    // read again; NULL when the file changed too lately to tell.
    {"device", "INTEGER", "bigint", "", nullptr, true, 4},
    {"inode", "INTEGER", "bigint", "the file's, as fstat gave them when it was read", nullptr,
     false, 4},
    {"ctime_ns", "INTEGER", "bigint", "its change time then, ns since 1970-01-01 UTC", nullptr,
     false, 4},
    {"run_mark", "INTEGER", "bigint", "a number drawn by the latest run that found it", nullptr,
     false, 4},
};

const size_t kRecordColumnCount = std::size(kRecordColumnTable);

namespace {

// The columns of records as CREATE TABLE lists them, a comment beside a
// column aligned in the 33rd place.
std::string record_columns_sql(bool postgres) {
  std::string sql, line = "  ";
  for (const RecordColumn& column : kRecordColumnTable) {
    line += std::string(column.name) + " " +
            (postgres ? column.postgres_type : column.sqlite_type) + ",";
    if (column.shares_line) {
      line += " ";
      continue;
    }
    const char* comment =
        postgres && column.postgres_comment != nullptr ? column.postgres_comment : column.comment;
    if (*comment != '\0') {
      line.append(line.size() < 32 ? 32 - line.size() : 1, ' ');
      line += std::string("-- ") + comment;
    }
    sql += line + "\n";
    line = "  ";
  }
  return sql;
}

const char kSqliteTail[] = R"(CREATE TABLE IF NOT EXISTS findings (
  site TEXT NOT NULL,
  path TEXT NOT NULL,
  seq INTEGER NOT NULL,         -- 0, 1, ... in the order found
  code TEXT NOT NULL,           -- a finding code, see ktq inspect --help
  message TEXT NOT NULL,
  PRIMARY KEY (site, path, seq),
  FOREIGN KEY (site, path) REFERENCES records(site, path)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS findings_by_code ON findings(code);
CREATE INDEX IF NOT EXISTS records_by_os ON records(os_major, os_minor, os_build);
CREATE INDEX IF NOT EXISTS records_by_site_time ON records(site, mtime_ns, path);
CREATE TABLE IF NOT EXISTS collect_runs (
  run INTEGER PRIMARY KEY,      -- 1, 2, ... in the order run
  site TEXT NOT NULL,           -- the collector's --site
  started TEXT NOT NULL,        -- UTC, YYYY-MM-DDTHH:MM:SSZ
  finished TEXT NOT NULL,
  added INTEGER NOT NULL, replaced INTEGER NOT NULL, unchanged INTEGER NOT NULL,
  with_findings INTEGER NOT NULL, unreadable INTEGER NOT NULL,
  pruned INTEGER NOT NULL,      -- rows removed by --prune
  rolled_back INTEGER NOT NULL, -- 1 when a write failed and the open transaction was rolled back
  status INTEGER NOT NULL       -- the run's exit status
);
)";

const char kPostgresHead[] = R"(CREATE TABLE ktq.schema_version (
  program text PRIMARY KEY,     -- 'ktq'
  version integer NOT NULL      -- the schema's version
);
)";

const char kPostgresTail[] = R"(CREATE TABLE ktq.findings (
  site text NOT NULL,
  path text NOT NULL,
  seq integer NOT NULL,         -- 0, 1, ... in the order found
  code text NOT NULL,           -- a finding code, see ktq inspect --help
  message text NOT NULL,
  PRIMARY KEY (site, path, seq),
  FOREIGN KEY (site, path) REFERENCES ktq.records (site, path)
);
CREATE INDEX findings_by_code ON ktq.findings (code);
CREATE INDEX records_by_os ON ktq.records (os_major, os_minor, os_build);
CREATE INDEX records_by_site_time ON ktq.records (site, mtime_ns, path);
CREATE TABLE ktq.collect_runs (
  run bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,  -- 1, 2, ... in the order run
  site text NOT NULL,           -- the collector's --site
  started timestamptz NOT NULL,
  finished timestamptz NOT NULL,
  added bigint NOT NULL, replaced bigint NOT NULL, unchanged bigint NOT NULL,
  with_findings bigint NOT NULL, unreadable bigint NOT NULL,
  pruned bigint NOT NULL,       -- rows removed by --prune
  rolled_back integer NOT NULL, -- 1 when a write failed and the open transaction was rolled back
  status integer NOT NULL       -- the run's exit status
);
)";

}  // namespace

bool is_integer_column(size_t column) {
  return std::strncmp(kRecordColumnTable[column].sqlite_type, "INTEGER", 7) == 0;
}

const std::string kCollectSchema = "CREATE TABLE IF NOT EXISTS records (\n" +
                                   record_columns_sql(false) +
                                   "  PRIMARY KEY (site, path)\n) WITHOUT ROWID;\n" + kSqliteTail;

const std::string kPostgresSchema =
    kPostgresHead + std::string("CREATE TABLE ktq.records (\n") + record_columns_sql(true) +
    "  PRIMARY KEY (site, path)\n) WITH (fillfactor = " +
    std::to_string(kPostgresRecordsFillfactor) +
    ");       -- room to update last_seen in place on every run\n" + kPostgresTail;

std::string postgres_records_storage_sql() {
  return "ALTER TABLE ktq.records SET (fillfactor = " + std::to_string(kPostgresRecordsFillfactor) +
         ");\n";
}

const char kPostgresDayStatisticsSql[] =
    "CREATE STATISTICS IF NOT EXISTS ktq.records_days ON ((mtime AT TIME ZONE 'UTC')::date) "
    "FROM ktq.records";

std::string migration_from_version3_sql(bool postgres) {
  std::string sql;
  for (const RecordColumn& column : kRecordColumnTable) {
    if (column.since != 4) continue;
    sql += std::string("ALTER TABLE ") + (postgres ? "ktq.records" : "records") + " ADD COLUMN " +
           column.name + " " + (postgres ? column.postgres_type : column.sqlite_type) + ";\n";
  }
  sql += std::string("CREATE INDEX records_by_site_time ON ") + (postgres ? "ktq." : "") +
         "records (site, mtime_ns, path);\n";
  return postgres ? sql + postgres_records_storage_sql() : sql;
}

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

}  // namespace ktq
