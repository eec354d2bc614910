// The PostgreSQL store: many collectors, one per site, on one server. Each
// batch is copied into temporary tables and merged with INSERT ... ON
// CONFLICT inside the driver's transaction; merges of one site take turns
// under an advisory lock, so collectors of one site running at once give
// the rows of collectors run one after another.
#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "collect_store.h"

namespace ktq {

const char kPostgresSchema[] = R"(CREATE TABLE schema_version (
  program text PRIMARY KEY,     -- 'ktq'
  version integer NOT NULL      -- the schema's version
);
CREATE TABLE records (
  site text NOT NULL,           -- the collector's --site, by default its host name
  path text NOT NULL,           -- absolute path of the file, as found
  size bigint NOT NULL,         -- bytes
  mtime_ns bigint NOT NULL,     -- modification time, ns since 1970-01-01 UTC
  mtime timestamptz NOT NULL,   -- the same, to the second
  file_md5 text,                -- MD5 of the whole file; NULL when too large to read
  ok integer NOT NULL,          -- 1 when the record has no findings
  codes text NOT NULL,          -- its finding codes, space-separated, '' when ok
  sum text,                     -- SUM as the header states it
  computed_sum text,            -- MD5 of the body found
  version text,
  os_major bigint, os_minor bigint, os_build bigint,
  sp_major bigint, sp_minor bigint,
  architecture bigint,          -- processor-architecture code: 0 x86, 9 x64, 12 ARM64...
  architecture_name text,
  date text,                    -- the Date as written, local time with offset
  date_at_offset_utc text,      -- the Date less its offset, YYYY-MM-DDTHH:MM:SSZ: UTC unless daylight time was in force
  utc_offset_minutes integer,   -- positive east of UTC
  lcid bigint,
  locale_name text,             -- ICU's name for the LCID, e.g. en_US
  id text,                      -- the installation identifier
  id_cut integer,               -- 1 when the ID had no end tag
  cipher text,                  -- 'R' (RC4) or 'X' (XOR mask)
  payload text,                 -- the deciphered survey text when it is UTF-8 without NUL
  payload_utf8 integer,
  payload_hex text,             -- the deciphered bytes in hex otherwise
  first_seen timestamptz,       -- start of the first run that stored the file
  last_seen timestamptz,        -- start of the latest run that found it
  PRIMARY KEY (site, path)
);
CREATE TABLE findings (
  site text NOT NULL,
  path text NOT NULL,
  seq integer NOT NULL,         -- 0, 1, ... in the order found
  code text NOT NULL,           -- a finding code, see ktq inspect --help
  message text NOT NULL,
  PRIMARY KEY (site, path, seq),
  FOREIGN KEY (site, path) REFERENCES records (site, path)
);
CREATE INDEX findings_by_code ON findings (code);
CREATE INDEX records_by_os ON records (os_major, os_minor, os_build);
CREATE TABLE collect_runs (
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

namespace {

constexpr int kSchemaVersion = 3;

// Advisory locks: one key while the schema is checked or made, and one per
// site (the same class, the site's hash) while a site's rows are merged.
constexpr const char* kSchemaLockSql = "SELECT pg_advisory_xact_lock(1263817009)";
constexpr const char* kSiteLockSql = "SELECT pg_advisory_xact_lock(1263817009, hashtext($1))";

constexpr const char* kStagingSql =
    "CREATE TEMPORARY TABLE incoming (LIKE records); "
    "CREATE TEMPORARY TABLE incoming_findings (LIKE findings); "
    "CREATE TEMPORARY TABLE gone (path text NOT NULL)";

// An unchanged file, same size, time and content, gets only its times; it
// leaves the batch.
constexpr const char* kUnchangedSql =
    "WITH same AS (UPDATE records r SET last_seen = i.last_seen, "
    "first_seen = coalesce(r.first_seen, i.first_seen) FROM incoming i "
    "WHERE r.site = i.site AND r.path = i.path AND r.size = i.size AND r.mtime_ns = i.mtime_ns "
    "AND r.file_md5 IS NOT DISTINCT FROM i.file_md5 RETURNING r.path), "
    "left_batch AS (DELETE FROM incoming i USING same WHERE i.path = same.path RETURNING i.ok) "
    "SELECT count(*), count(*) FILTER (WHERE ok = 0) FROM left_batch";
constexpr const char* kReplaceFindingsSql =
    "DELETE FROM findings f USING incoming i WHERE f.site = i.site AND f.path = i.path; "
    "INSERT INTO findings (site, path, seq, code, message) SELECT f.site, f.path, f.seq, f.code, "
    "f.message FROM incoming_findings f JOIN incoming i ON i.site = f.site AND i.path = f.path";

// The merge of the rows left: new ones inserted, changed ones replaced
// (first_seen kept); counts of inserted, replaced and with findings.
std::string merge_sql() {
  std::string columns, updates;
  for (size_t n = 0; n < kRecordColumnCount; ++n) {
    std::string column = kRecordColumns[n];
    columns += (n > 0 ? ", " : "") + column;
    if (column == "site" || column == "path") continue;
    updates += (updates.empty() ? "" : ", ") + column + " = " +
               (column == "first_seen" ? "coalesce(records.first_seen, excluded.first_seen)"
                                       : "excluded." + column);
  }
  return "WITH merged AS (INSERT INTO records (" + columns + ") SELECT " + columns +
         " FROM incoming ORDER BY path ON CONFLICT (site, path) DO UPDATE SET " + updates +
         " RETURNING (xmax = 0) AS inserted, ok) SELECT count(*) FILTER (WHERE inserted), "
         "count(*) FILTER (WHERE NOT inserted), count(*) FILTER (WHERE ok = 0) FROM merged";
}

size_t column_index(const char* name) {
  for (size_t n = 0; n < kRecordColumnCount; ++n) {
    if (std::string(kRecordColumns[n]) == name) return n;
  }
  return kRecordColumnCount;
}

size_t count_cell(const PgRows& rows, size_t column) {
  if (rows.empty() || rows[0].size() <= column || !rows[0][column]) return 0;
  return static_cast<size_t>(std::stoull(*rows[0][column]));
}

class PostgresStore : public CollectStore {
 public:
  PostgresStore(StoreTarget target, std::unique_ptr<PgConnection> connection)
      : target_(std::move(target)), connection_(std::move(connection)) {}

  bool open(std::string& error);

  // Large enough that the round trips of a batch cost little per record.
  size_t batch_size() const override { return 5000; }

  // The server holds UTF-8 text without NUL; a payload with NUL goes to
  // payload_hex (see cells), anything else that is not such text cannot be
  // stored (a file name that is not UTF-8).
  std::optional<std::string> unstorable(const LoadedFile& loaded) const override {
    std::vector<PgCell> row = cells(loaded);
    for (size_t n = 0; n < row.size(); ++n) {
      if (row[n] && !storable_text(*row[n]))
        return std::string("the server stores UTF-8 text only, and the ") + kRecordColumns[n] +
               " is not";
    }
    for (const Finding& finding : loaded.file.report.findings) {
      if (!storable_text(finding.message)) return std::string("a finding is not UTF-8 text");
    }
    return std::nullopt;
  }

  bool begin(std::string& error) override {
    locked_ = false;
    return connection_->execute("BEGIN", error);
  }

  bool store_batch(const std::vector<LoadedFile>& batch, BatchCounts& counts,
                   std::string& error) override;

  bool commit(std::string& error) override { return connection_->execute("COMMIT", error); }

  void rollback() override {
    std::string ignored;
    connection_->execute("ROLLBACK", ignored);
  }

  bool prune(const std::vector<std::string>& roots, const std::unordered_set<std::string>& seen,
             size_t& pruned, std::string& error) override;
  void record_run(const LoadCounts& counts, bool rolled_back, int status) override;

 private:
  // Valid UTF-8 (no overlong form, surrogate or code point past U+10FFFF)
  // without NUL: what a UTF-8 server takes as text.
  static bool storable_text(const std::string& text) {
    size_t n = 0, size = text.size();
    while (n < size) {
      auto byte = static_cast<unsigned char>(text[n]);
      if (byte == 0) return false;
      if (byte < 0x80) {
        ++n;
        continue;
      }
      size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
      if (length == 0 || byte > 0xF4 || n + length > size) return false;
      uint32_t point = byte & (0x7F >> length);
      for (size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[n + k]);
        if ((next & 0xC0) != 0x80) return false;
        point = (point << 6) | (next & 0x3F);
      }
      if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
          (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
        return false;
      n += length;
    }
    return true;
  }

  std::vector<PgCell> cells(const LoadedFile& loaded) const {
    std::vector<PgCell> row = record_cells(loaded, target_.site, target_.started);
    static const size_t payload = column_index("payload"), hex = column_index("payload_hex");
    PgCell& text = row[payload];
    if (text && text->find('\0') != std::string::npos) {
      row[hex] = upper_hex_text(*text);
      text.reset();
    }
    return row;
  }

  static std::string upper_hex_text(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    return hex;
  }

  bool lock_site(std::string& error) {
    if (locked_) return true;
    locked_ = connection_->execute(kSiteLockSql, {target_.site}, nullptr, error);
    return locked_;
  }

  StoreTarget target_;
  std::unique_ptr<PgConnection> connection_;
  bool locked_ = false;  // the open transaction holds the site's lock
};

bool PostgresStore::open(std::string& error) {
  if (!storable_text(target_.site)) {
    error = "the site name is not UTF-8 text";
    return false;
  }
  // Collectors starting at once on a new database: one makes the tables,
  // the others find them made.
  PgRows rows;
  bool ok = connection_->execute("BEGIN", error) && connection_->execute(kSchemaLockSql, error) &&
            connection_->execute(
                "SELECT to_regclass('schema_version') IS NOT NULL, to_regclass('records') IS NOT "
                "NULL, to_regclass('findings') IS NOT NULL, to_regclass('collect_runs') IS NOT "
                "NULL",
                {}, &rows, error);
  if (!ok) return false;
  auto present = [&rows](size_t n) { return rows.size() == 1 && rows[0][n] == PgCell("t"); };
  std::string refusal;
  if (!present(0)) {
    if (present(1) || present(2) || present(3)) {
      refusal =
          "the database holds tables of another program (a records, findings or collect_runs "
          "table but no schema_version)";
    } else {
      std::string setup = std::string(kPostgresSchema) +
                          "INSERT INTO schema_version (program, version) VALUES ('ktq', " +
                          std::to_string(kSchemaVersion) + ");";
      ok = connection_->execute(setup, error);
    }
  } else {
    PgRows version;
    std::string ignored;
    if (!connection_->execute("SELECT version FROM schema_version WHERE program = 'ktq'", {},
                              &version, ignored) ||
        version.size() != 1 || !version[0][0]) {
      refusal = "the database holds tables of another program (its schema_version is not ktq's)";
    } else if (*version[0][0] != std::to_string(kSchemaVersion)) {
      long long found = std::stoll(*version[0][0]);
      refusal = "the database holds schema version " + *version[0][0] +
                (found > kSchemaVersion ? ", newer than the " + std::to_string(kSchemaVersion) +
                                              " this ktq knows: use a newer ktq"
                                        : ", not " + std::to_string(kSchemaVersion));
    }
  }
  if (!refusal.empty()) {
    error = refusal;
    ok = false;
  }
  if (!ok || !connection_->execute("COMMIT", error)) {
    rollback();
    return false;
  }
  return connection_->execute(kStagingSql, error);
}

bool PostgresStore::store_batch(const std::vector<LoadedFile>& batch, BatchCounts& counts,
                                std::string& error) {
  // A file named twice in one batch is stored once; its second sight finds
  // it unchanged, as it would in a later batch.
  std::string records, findings;
  std::unordered_set<std::string_view> paths;
  size_t repeated = 0, repeated_with_findings = 0;
  for (const LoadedFile& loaded : batch) {
    const RecordReport& report = loaded.file.report;
    if (!paths.insert(loaded.file.path).second) {
      ++repeated;
      if (!report.ok()) ++repeated_with_findings;
      continue;
    }
    std::vector<PgCell> row = cells(loaded);
    for (size_t n = 0; n < row.size(); ++n) {
      if (n > 0) records += '\t';
      append_copy_field(records, row[n]);
    }
    records += '\n';
    for (size_t n = 0; n < report.findings.size(); ++n) {
      for (const PgCell& cell :
           {PgCell(target_.site), PgCell(loaded.file.path), PgCell(std::to_string(n)),
            PgCell(std::string(report.findings[n].code)), PgCell(report.findings[n].message)}) {
        append_copy_field(findings, cell);
        findings += '\t';
      }
      findings.back() = '\n';
    }
  }
  static const std::string merge = merge_sql();
  PgRows unchanged, merged;
  bool ok = connection_->execute("TRUNCATE incoming, incoming_findings", error) &&
            connection_->copy_in("COPY incoming FROM STDIN", records, error) &&
            (findings.empty() ||
             connection_->copy_in("COPY incoming_findings FROM STDIN", findings, error)) &&
            connection_->execute("ANALYZE incoming", error) && lock_site(error) &&
            connection_->execute(kUnchangedSql, {}, &unchanged, error) &&
            connection_->execute(merge, {}, &merged, error) &&
            connection_->execute(kReplaceFindingsSql, error);
  if (!ok) return false;
  counts.unchanged += count_cell(unchanged, 0) + repeated;
  counts.unchanged_with_findings += count_cell(unchanged, 1) + repeated_with_findings;
  counts.added += count_cell(merged, 0);
  counts.replaced += count_cell(merged, 1);
  counts.written_with_findings += count_cell(merged, 2);
  return true;
}

bool PostgresStore::prune(const std::vector<std::string>& roots,
                          const std::unordered_set<std::string>& seen, size_t& pruned,
                          std::string& error) {
  if (roots.empty()) return true;
  PgRows rows;
  locked_ = false;
  bool ok = connection_->execute("BEGIN", error) && lock_site(error) &&
            connection_->execute("SELECT path FROM records WHERE site = $1", {target_.site}, &rows,
                                 error);
  std::string gone;
  size_t count = 0;
  for (const std::vector<PgCell>& row : rows) {
    const std::string& path = *row[0];
    bool under = std::any_of(roots.begin(), roots.end(), [&path](const std::string& root) {
      return path_is_under(path, root);
    });
    if (!under || seen.count(path) != 0) continue;
    append_copy_field(gone, path);
    gone += '\n';
    ++count;
  }
  ok = ok && connection_->execute("TRUNCATE gone", error) &&
       connection_->copy_in("COPY gone FROM STDIN", gone, error) &&
       connection_->execute(
           "DELETE FROM findings f USING gone g WHERE f.site = $1 AND f.path = g.path",
           {target_.site}, nullptr, error) &&
       connection_->execute(
           "DELETE FROM records r USING gone g WHERE r.site = $1 AND r.path = "
           "g.path",
           {target_.site}, nullptr, error) &&
       connection_->execute("COMMIT", error);
  if (!ok) {
    rollback();
    return false;
  }
  pruned = count;
  return true;
}

void PostgresStore::record_run(const LoadCounts& counts, bool rolled_back, int status) {
  std::vector<PgCell> values = {target_.site, target_.started, utc_now()};
  for (size_t number : {counts.added, counts.replaced, counts.unchanged, counts.with_findings,
                        counts.unreadable, counts.pruned})
    values.emplace_back(std::to_string(number));
  values.emplace_back(rolled_back ? "1" : "0");
  values.emplace_back(std::to_string(status));
  std::string ignored;
  connection_->execute(
      "INSERT INTO collect_runs (site, started, finished, added, replaced, unchanged, "
      "with_findings, unreadable, pruned, rolled_back, status) VALUES ($1, $2, $3, $4, $5, $6, "
      "$7, $8, $9, $10, $11)",
      values, nullptr, ignored);
}

}  // namespace

std::unique_ptr<CollectStore> open_postgres_store(const StoreTarget& target, std::string& name,
                                                  std::string& error) {
  name = pg_target_description(target.database);
  std::unique_ptr<PgConnection> connection = PgConnection::connect(target.database, error);
  if (!connection) {
    // The message names the server already; the caller names it too.
    if (error.compare(0, name.size() + 2, name + ": ") == 0) error.erase(0, name.size() + 2);
    return nullptr;
  }
  name = connection->server();
  auto store = std::make_unique<PostgresStore>(target, std::move(connection));
  if (!store->open(error)) return nullptr;
  return store;
}

}  // namespace ktq
