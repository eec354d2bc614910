// The PostgreSQL store: many collectors, one per site, on one server. Each
// batch is copied into temporary tables and merged with INSERT ... ON
// CONFLICT inside the driver's transaction, by a writer thread while the
// next batch is checked; merges of one site take turns under an advisory
// lock, so collectors of one site running at once give the rows of
// collectors run one after another.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "civil_time.h"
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
) WITH (fillfactor = 70);       -- room to update last_seen in place on every run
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

// An unchanged file, same size, time and content, gets only its times;
// last_seen never goes back before first_seen, though the clock may have.
constexpr const char* kUnchangedSql =
    "WITH same AS (UPDATE records r SET last_seen = greatest(i.last_seen, r.first_seen), "
    "first_seen = coalesce(r.first_seen, i.first_seen) FROM incoming i "
    "WHERE r.site = i.site AND r.path = i.path AND r.size = i.size AND r.mtime_ns = i.mtime_ns "
    "AND r.file_md5 IS NOT DISTINCT FROM i.file_md5 RETURNING r.ok) "
    "SELECT count(*), count(*) FILTER (WHERE ok = 0) FROM same";
// Findings of the batch's files are replaced, also those of unchanged ones
// (the same content gives the same findings): fewer joins than telling them
// apart.
constexpr const char* kReplaceFindingsSql =
    "DELETE FROM findings f USING incoming i WHERE f.site = i.site AND f.path = i.path; "
    "INSERT INTO findings (site, path, seq, code, message) SELECT site, path, seq, code, message "
    "FROM incoming_findings";
// Batches are small beside the tables: a row is looked up by its key, never
// found by reading a whole table, whatever the statistics say.
constexpr const char* kPlanSql = "SET enable_hashjoin = off; SET enable_mergejoin = off";

// The merge: new files inserted, changed ones replaced (first_seen kept,
// last_seen not before it), unchanged ones left as they are; counts of
// inserted, replaced and with findings.
std::string merge_sql() {
  std::string columns, updates;
  for (size_t n = 0; n < kRecordColumnCount; ++n) {
    std::string column = kRecordColumns[n];
    columns += (n > 0 ? ", " : "") + column;
    if (column == "site" || column == "path") continue;
    std::string value = "excluded." + column;
    if (column == "first_seen") value = "coalesce(records.first_seen, excluded.first_seen)";
    if (column == "last_seen") value = "greatest(excluded.last_seen, records.first_seen)";
    updates += (updates.empty() ? "" : ", ") + column;
    updates += " = " + value;
  }
  return "WITH merged AS (INSERT INTO records (" + columns + ") SELECT " + columns +
         " FROM incoming ORDER BY path ON CONFLICT (site, path) DO UPDATE SET " + updates +
         " WHERE NOT (records.size = excluded.size AND records.mtime_ns = excluded.mtime_ns AND "
         "records.file_md5 IS NOT DISTINCT FROM excluded.file_md5) RETURNING (xmax = 0) AS "
         "inserted, ok) SELECT count(*) FILTER (WHERE inserted), "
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

// A batch as COPY text for incoming and incoming_findings.
struct CopyBatch {
  std::string records, findings;
  size_t repeated = 0, repeated_with_findings = 0;  // files named twice in the batch
};

class PostgresStore : public CollectStore {
 public:
  PostgresStore(StoreTarget target, std::unique_ptr<PgConnection> connection)
      : target_(std::move(target)), connection_(std::move(connection)) {}
  ~PostgresStore() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    work_.notify_one();
    if (writer_.joinable()) writer_.join();
  }

  bool open(std::string& error);

  // Large enough that the round trips of a batch cost little per record.
  size_t batch_size() const override { return 5000; }

  // The server holds UTF-8 text without NUL; a payload that is no such text
  // goes to payload_hex (see cells), anything else that is not cannot be
  // stored (a file name that is not UTF-8).
  std::optional<std::string> unstorable(const LoadedFile& loaded) const override {
    const RecordReport& report = loaded.file.report;
    auto not_text = [](const char* column) {
      return std::string("the server stores UTF-8 text only, and the ") + column + " is not";
    };
    if (!storable_text(loaded.file.path)) return not_text("path");
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"sum", &report.sum},
        {"computed_sum", &report.computed_sum},
        {"version", &report.version},
        {"date", &report.date},
        {"date_at_offset_utc", &report.utc},
        {"locale_name", &report.locale_name},
        {"id", &report.id}};
    for (const auto& [column, text] : texts) {
      if (*text && !storable_text(**text)) return not_text(column);
    }
    for (const Finding& finding : report.findings) {
      if (!storable_text(finding.message) || !storable_text(std::string(finding.code)))
        return not_text("finding");
    }
    return std::nullopt;
  }

  bool begin(std::string& error) override {
    BatchCounts ignored;
    if (!wait_idle(ignored, error)) return false;
    locked_ = false;
    return connection_->execute("BEGIN", error);
  }

  // Turns the batch into COPY text and hands it to the writer thread, which
  // merges it while the next one is checked; waits while two are queued.
  bool store_batch(const std::vector<LoadedFile>& batch, std::string& error) override {
    CopyBatch copy = copy_text(batch);
    std::unique_lock<std::mutex> guard(lock_);
    room_.wait(guard, [this] { return queue_.size() < kQueued || failed_; });
    if (failed_) {
      error = failure_;
      return false;
    }
    queue_.push_back(std::move(copy));
    work_.notify_one();
    return true;
  }

  bool commit(BatchCounts& committed, std::string& error) override {
    BatchCounts stored;
    if (!wait_idle(stored, error) || !connection_->execute("COMMIT", error)) return false;
    committed = stored;
    return true;
  }

  void rollback() override {
    BatchCounts ignored;
    std::string error;
    wait_idle(ignored, error);
    connection_->execute("ROLLBACK", error);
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

  // Appends the file's row to COPY text: its cells, but a payload that is no
  // such text goes to payload_hex.
  void append_row(std::string& records, const LoadedFile& loaded) const {
    const std::vector<PgCell>& row = loaded.cells;
    static const size_t payload = column_index("payload"), hex = column_index("payload_hex");
    const PgCell& text = row[payload];
    bool as_hex = text && !storable_text(*text);
    for (size_t n = 0; n < row.size(); ++n) {
      if (n > 0) records += '\t';
      if (as_hex && n == payload)
        append_copy_field(records, std::nullopt);
      else if (as_hex && n == hex)
        append_copy_field(records, upper_hex_text(*text));
      else
        append_copy_field(records, row[n]);
    }
    records += '\n';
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

  // Waits until every queued batch is merged; `stored` receives what the
  // transaction's batches did, and is reset. False after a failed merge.
  bool wait_idle(BatchCounts& stored, std::string& error) {
    std::unique_lock<std::mutex> guard(lock_);
    idle_.wait(guard, [this] { return queue_.empty() && !busy_; });
    stored = pending_;
    pending_ = BatchCounts{};
    bool ok = !failed_;
    if (!ok) error = failure_;
    failed_ = false;
    return ok;
  }

  CopyBatch copy_text(const std::vector<LoadedFile>& batch) const;
  bool merge_batch(const CopyBatch& batch, BatchCounts& counts, std::string& error);

  // The writer thread: merges the queued batches in turn. After a failure
  // the rest of the transaction's batches are dropped.
  void write_batches() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      work_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      CopyBatch batch = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      bool skip = failed_;
      guard.unlock();
      room_.notify_one();
      BatchCounts counts;
      std::string error;
      bool merged = skip || merge_batch(batch, counts, error);
      batch = CopyBatch{};
      guard.lock();
      if (!skip && merged) {
        pending_.added += counts.added;
        pending_.replaced += counts.replaced;
        pending_.unchanged += counts.unchanged;
        pending_.written_with_findings += counts.written_with_findings;
        pending_.unchanged_with_findings += counts.unchanged_with_findings;
      } else if (!skip) {
        failed_ = true;
        failure_ = error;
      }
      busy_ = false;
      idle_.notify_all();
      room_.notify_all();
    }
  }

  static constexpr size_t kQueued = 2;

  StoreTarget target_;
  std::unique_ptr<PgConnection> connection_;
  bool locked_ = false;  // the open transaction holds the site's lock

  // Between this thread and the writer: the connection is used by one of
  // them at a time, the writer's only while a batch is queued or merging.
  std::mutex lock_;
  std::condition_variable work_, room_, idle_;
  std::deque<CopyBatch> queue_;
  bool busy_ = false;      // the writer is merging a batch
  bool stopping_ = false;  // the store is closing
  bool failed_ = false;    // a merge of the open transaction failed
  std::string failure_;
  BatchCounts pending_;  // what the open transaction's batches stored
  std::thread writer_;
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
    std::string ignored;
    connection_->execute("ROLLBACK", ignored);
    return false;
  }
  if (!connection_->execute(kStagingSql, error) || !connection_->execute(kPlanSql, error))
    return false;
  writer_ = std::thread([this] { write_batches(); });
  return true;
}

// A file named twice in one batch is stored once; its second sight finds it
// unchanged, as it would in a later batch.
CopyBatch PostgresStore::copy_text(const std::vector<LoadedFile>& batch) const {
  CopyBatch copy;
  std::string& records = copy.records;
  std::string& findings = copy.findings;
  std::unordered_set<std::string_view> paths;
  for (const LoadedFile& loaded : batch) {
    const RecordReport& report = loaded.file.report;
    if (!paths.insert(loaded.file.path).second) {
      ++copy.repeated;
      if (!report.ok()) ++copy.repeated_with_findings;
      continue;
    }
    append_row(records, loaded);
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
  return copy;
}

bool PostgresStore::merge_batch(const CopyBatch& batch, BatchCounts& counts, std::string& error) {
  const std::string& records = batch.records;
  const std::string& findings = batch.findings;
  static const std::string merge = merge_sql();
  PgRows unchanged, merged;
  bool ok = connection_->execute("TRUNCATE incoming, incoming_findings", error) &&
            connection_->copy_in("COPY incoming FROM STDIN", records, error) &&
            (findings.empty() ||
             connection_->copy_in("COPY incoming_findings FROM STDIN", findings, error)) &&
            lock_site(error) && connection_->execute(kUnchangedSql, {}, &unchanged, error) &&
            connection_->execute(merge, {}, &merged, error) &&
            connection_->execute(kReplaceFindingsSql, error);
  if (!ok) return false;
  counts.unchanged += count_cell(unchanged, 0) + batch.repeated;
  counts.unchanged_with_findings += count_cell(unchanged, 1) + batch.repeated_with_findings;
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
