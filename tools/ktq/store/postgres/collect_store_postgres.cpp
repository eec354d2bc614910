// The PostgreSQL store: many collectors, one per site, on one server. Each
// batch is copied into temporary tables and merged with INSERT ... ON
// CONFLICT inside the driver's transaction, by a writer thread while the
// next batch is checked, or, when none of its files is stored yet, copied
// straight into ktq's tables; writes of one site take turns under an
// advisory lock, so collectors of one site running at once give the rows of
// collectors run one after another.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "civil_time.h"
#include "collect_store.h"
#include "pg_connection.h"
#include "pg_trust.h"
#include "postgres_store.h"
#include "store_schema.h"

namespace ktq {

namespace {

// Advisory locks: one key while the schema is checked or made, and one per
// site (the same class, the site's hash) while a site's rows are merged.
constexpr const char* kSchemaLockSql = "SELECT pg_catalog.pg_advisory_xact_lock(1263817009)";
constexpr const char* kSiteLockSql =
    "SELECT pg_catalog.pg_advisory_xact_lock(1263817009, pg_catalog.hashtext($1))";

// Every name ktq's statements use is qualified, and the session looks in
// pg_catalog first and in its own temporary tables last, so that no table,
// function or operator of another role can stand in for one of ktq's.
constexpr const char* kSearchPathSql = "SET search_path = pg_catalog, pg_temp";

constexpr const char* kStagingSql =
    "CREATE TEMPORARY TABLE incoming (LIKE ktq.records); "
    "CREATE TEMPORARY TABLE incoming_findings (LIKE ktq.findings); "
    "CREATE TEMPORARY TABLE gone (site text NOT NULL, path text NOT NULL)";

// An unchanged file, same size, time and content, gets only its times,
// identity and mark; last_seen never goes back before first_seen, though the
// clock may have.
constexpr const char* kUnchangedSql =
    "WITH same AS (UPDATE ktq.records r SET last_seen = greatest(i.last_seen, r.first_seen), "
    "first_seen = coalesce(r.first_seen, i.first_seen), device = i.device, inode = i.inode, "
    "ctime_ns = i.ctime_ns, run_mark = i.run_mark FROM pg_temp.incoming i "
    "WHERE r.site = i.site AND r.path = i.path AND r.size = i.size AND r.mtime_ns = i.mtime_ns "
    "AND r.file_md5 IS NOT DISTINCT FROM i.file_md5 RETURNING r.ok) "
    "SELECT count(*), count(*) FILTER (WHERE ok = 0) FROM same";
// Findings of the batch's files are replaced, also those of unchanged ones
// (the same content gives the same findings): fewer joins than telling them
// apart.
constexpr const char* kReplaceFindingsSql =
    "DELETE FROM ktq.findings f USING pg_temp.incoming i WHERE f.site = i.site AND f.path = "
    "i.path; "
    "INSERT INTO ktq.findings (site, path, seq, code, message) SELECT site, path, seq, code, "
    "message FROM pg_temp.incoming_findings";
// A batch of new files is copied straight into records and findings under
// a savepoint; when one of them turns out to be stored already (a unique
// key), the copy is undone and the batch merged instead. A transaction
// takes at most this many such savepoints: past PostgreSQL's cache of a
// transaction's subtransactions, every session's snapshots grow costly.
constexpr size_t kSavepointsPerTransaction = 48;
constexpr const char* kCopyFindingsSql =
    "COPY ktq.findings (site, path, seq, code, message) FROM STDIN";

// Batches are small beside the tables: a row is looked up by its key, never
// found by reading a whole table, whatever the statistics say.
constexpr const char* kPlanSql = "SET enable_hashjoin = off; SET enable_mergejoin = off";

// Files left unread, as their rows show them unchanged, get their times and
// the run's mark in one statement per batch: $1 and $2 the sites and paths as
// arrays, $3 the time, $4 the mark.
constexpr const char* kUnreadSeenSql =
    "UPDATE ktq.records r SET last_seen = greatest($3::timestamptz, r.first_seen), "
    "first_seen = coalesce(r.first_seen, $3::timestamptz), run_mark = $4::bigint "
    "FROM unnest($1::text[], $2::text[]) AS k(site, path) WHERE r.site = k.site AND r.path = "
    "k.path";

// The keys of a batch's unread files, as array literals for kUnreadSeenSql.
struct UnreadKeys {
  std::string sites = "{", paths = "{";
  size_t count = 0, with_findings = 0;
};

// Appends a text to an array literal: quoted, its quotes and backslashes
// escaped. Stored texts hold no NUL.
void append_array_element(std::string& array, const std::string& text) {
  if (array.size() > 1) array += ',';
  array += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') array += '\\';
    array += c;
  }
  array += '"';
}

void add_unread(UnreadKeys& keys, const LoadedFile& loaded) {
  append_array_element(keys.sites, loaded.site);
  append_array_element(keys.paths, loaded.stored_path);
  ++keys.count;
  if (loaded.stored_with_findings) ++keys.with_findings;
}

// The merge: new files inserted, changed ones replaced (first_seen kept,
// last_seen not before it), unchanged ones left as they are; counts of
// inserted, replaced and with findings.
std::string merge_sql() {
  std::string columns, updates;
  for (size_t n = 0; n < kRecordColumnCount; ++n) {
    std::string column = kRecordColumnTable[n].name;
    columns += (n > 0 ? ", " : "") + column;
    if (column == "site" || column == "path") continue;
    std::string value = "excluded." + column;
    if (column == "first_seen") value = "coalesce(r.first_seen, excluded.first_seen)";
    if (column == "last_seen") value = "greatest(excluded.last_seen, r.first_seen)";
    updates += updates.empty() ? "" : ", ";
    updates += column;
    updates += " = ";
    updates += value;
  }
  return "WITH merged AS (INSERT INTO ktq.records AS r (" + columns + ") SELECT " + columns +
         " FROM pg_temp.incoming ORDER BY path ON CONFLICT (site, path) DO UPDATE SET " + updates +
         " WHERE NOT (r.size = excluded.size AND r.mtime_ns = excluded.mtime_ns AND "
         "r.file_md5 IS NOT DISTINCT FROM excluded.file_md5) RETURNING (r.xmax = 0) AS "
         "inserted, ok) SELECT count(*) FILTER (WHERE inserted), "
         "count(*) FILTER (WHERE NOT inserted), count(*) FILTER (WHERE ok = 0) FROM merged";
}

// The COPY of new rows straight into records, columns named in the order of
// the rows' cells.
std::string copy_records_sql() {
  std::string columns;
  for (size_t n = 0; n < kRecordColumnCount; ++n)
    columns += std::string(n > 0 ? ", " : "") + kRecordColumnTable[n].name;
  return "COPY ktq.records (" + columns + ") FROM STDIN";
}

size_t count_cell(const std::vector<Row>& rows, size_t column) {
  if (rows.empty() || rows[0].size() <= column || !rows[0][column]) return 0;
  return static_cast<size_t>(std::stoull(*rows[0][column]));
}

// A batch as COPY text for incoming and incoming_findings, or for records
// and findings themselves.
struct CopyBatch {
  std::string records, findings;
  size_t repeated = 0, repeated_with_findings = 0;  // files named twice in the batch
  std::set<std::string> sites;                      // of its rows, in order
  UnreadKeys unread;                                // its files left unread
  size_t rows = 0, with_findings = 0;               // its rows, and those with findings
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

  bool begin(std::string& error) override {
    BatchCounts ignored;
    if (!wait_idle(ignored, error)) return false;
    locked_.clear();
    savepoints_ = 0;
    return connection_->execute("BEGIN", error);
  }

  // Turns the batch into COPY text and hands it to the writer thread, which
  // writes it while the next one is checked; waits while two are queued.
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

  std::unique_ptr<IdentityReader> open_identity_reader() const override;
  bool prune(const PruneScope& scope, size_t& pruned, std::string& error) override;
  void record_run(const LoadCounts& counts, bool rolled_back, int status) override;

 private:
  // Appends the file's row to COPY text.
  static void append_row(std::string& records, const LoadedFile& loaded) {
    const std::vector<Cell>& row = loaded.cells;
    for (size_t n = 0; n < row.size(); ++n) {
      if (n > 0) records += '\t';
      append_copy_field(records, row[n]);
    }
    records += '\n';
  }

  // Takes the lock of each site not yet locked in the open transaction, in
  // order. Collectors that take several sites' locks at once can still wait
  // on each other; the server then ends one of them, whose rerun completes.
  bool lock_sites(const std::set<std::string>& sites, std::string& error) {
    for (const std::string& site : sites) {
      if (locked_.count(site) != 0) continue;
      if (!connection_->execute(kSiteLockSql, {site}, nullptr, error)) return false;
      locked_.insert(site);
    }
    return true;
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

  bool set_up_schema(std::string& error);
  bool make_schema(const std::string& role, std::string& error);
  bool make_tables(std::string& error);
  bool check_version(const std::vector<std::string>& present, const std::string& schema,
                     bool& from_version3, std::string& error);
  bool migrate_from_version3(std::string& error);
  void add_day_statistics();
  bool give_records_room(std::string& error);
  CopyBatch copy_text(const std::vector<LoadedFile>& batch) const;
  bool write_batch(const CopyBatch& batch, BatchCounts& counts, std::string& error);
  bool insert_new_batch(const CopyBatch& batch, bool& inserted, BatchCounts& counts,
                        std::string& error);
  bool merge_batch(const CopyBatch& batch, BatchCounts& counts, std::string& error);
  bool mark_unread_seen(const CopyBatch& batch, BatchCounts& counts, std::string& error);

  // The writer thread: writes the queued batches in turn. After a failure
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
      bool merged = skip || write_batch(batch, counts, error);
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
  std::set<std::string> locked_;  // the sites whose locks the open transaction holds
  // Whether the next batch is taken for new files, and the savepoints the
  // open transaction has taken for such batches (both the writer's).
  bool copy_straight_ = true;
  size_t savepoints_ = 0;

  // Between this thread and the writer: the connection is used by one of
  // them at a time, the writer's only while a batch is queued or written.
  std::mutex lock_;
  std::condition_variable work_, room_, idle_;
  std::deque<CopyBatch> queue_;
  bool busy_ = false;      // the writer is writing a batch
  bool stopping_ = false;  // the store is closing
  bool failed_ = false;    // a write of the open transaction failed
  std::string failure_;
  BatchCounts pending_;  // what the open transaction's batches stored
  std::thread writer_;
};

// Makes ktq's schema with its tables, or finds it, and refuses one that
// another role owns or has a hand in. Tables that an earlier ktq made in
// public are moved into it when this role owns them and nothing of another
// role is on them; otherwise the run is refused, saying what to do.
bool PostgresStore::open(std::string& error) {
  if (!storable_text(target_.site)) {
    error = "the site name is not UTF-8 text";
    return false;
  }
  // Collectors starting at once on a new database: one makes the tables,
  // the others find them made.
  bool ok = connection_->execute(kSearchPathSql, error) && connection_->execute("BEGIN", error) &&
            connection_->execute(kSchemaLockSql, error) && set_up_schema(error) &&
            give_records_room(error);
  if (!ok || !connection_->execute("COMMIT", error)) {
    error = pg_error_text(*connection_, error);
    std::string ignored;
    connection_->execute("ROLLBACK", ignored);
    return false;
  }
  if (!connection_->execute(kStagingSql, error) || !connection_->execute(kPlanSql, error))
    return false;
  writer_ = std::thread([this] { write_batches(); });
  return true;
}

bool PostgresStore::set_up_schema(std::string& error) {
  std::string role;
  std::optional<std::string> owner;
  if (!pg_schema_owner(*connection_, kPgSchema, role, owner, error)) return false;
  if (!owner) return make_schema(role, error);
  if (*owner != role) {
    error = pg_foreign_schema_refusal(kPgSchema, *owner, role);
    return false;
  }
  std::vector<std::string> foreign, present;
  if (!pg_foreign_objects(*connection_, kPgSchema, true, foreign, error) ||
      !pg_present_tables(*connection_, kPgSchema, present, error))
    return false;
  if (!foreign.empty()) {
    error = pg_foreign_objects_refusal(kPgSchema, foreign);
    return false;
  }
  if (present.empty()) return make_tables(error);
  bool from_version3 = false;
  if (!check_version(present, "ktq", from_version3, error) ||
      (from_version3 && !migrate_from_version3(error)))
    return false;
  add_day_statistics();
  return true;
}

// Statistics of the UTC day of the records' times: without them the
// planner takes the report's days for about as many groups as rows, and
// counts them on one process, not in parallel. Servers before 14 keep no
// statistics of expressions; one that cannot make them loses only speed, so
// they are made in a savepoint of their own.
void PostgresStore::add_day_statistics() {
  std::string ignored;
  std::vector<Row> rows;
  if (!connection_->execute("SELECT current_setting('server_version_num')::int >= 140000", {},
                            &rows, ignored) ||
      rows.size() != 1 || rows[0].empty() || rows[0][0] != Cell("t") ||
      !connection_->execute("SAVEPOINT day_statistics", ignored))
    return;
  if (connection_->execute(kPostgresDayStatisticsSql, ignored))
    connection_->execute("RELEASE SAVEPOINT day_statistics", ignored);
  else
    connection_->execute("ROLLBACK TO SAVEPOINT day_statistics", ignored);
}

// Version 3 lacked the columns and the index that version 4 added; its rows
// keep every value and have no identity yet, so their files are read once.
bool PostgresStore::migrate_from_version3(std::string& error) {
  return connection_->execute(migration_from_version3_sql(true) +
                                  "UPDATE ktq.schema_version SET version = " +
                                  std::to_string(kSchemaVersion) + " WHERE program = 'ktq';",
                              error);
}

// Records made by an earlier ktq, with the fillfactor it gave them, get the
// room on their pages that keeps a rerun's updates in place; a fillfactor
// that the table's owner chose stays as it is.
bool PostgresStore::give_records_room(std::string& error) {
  std::vector<Row> earlier;
  std::string earlier_option = "fillfactor=" + std::to_string(kEarlierPostgresRecordsFillfactor);
  return connection_->execute(
             "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
             "c.relnamespace WHERE n.nspname = $1 AND c.relname = 'records' AND $2 = ANY "
             "(c.reloptions)",
             {std::string(kPgSchema), earlier_option}, &earlier, error) &&
         (earlier.empty() || connection_->execute(postgres_records_storage_sql(), error));
}

// The version of the tables of `schema`, which must be this ktq's or version
// 3, which is then to be migrated.
bool PostgresStore::check_version(const std::vector<std::string>& present,
                                  const std::string& schema, bool& from_version3,
                                  std::string& error) {
  if (std::find(present.begin(), present.end(), "schema_version") == present.end()) {
    error = "the schema " + schema +
            " holds tables of another program (a records, findings or collect_runs table but no "
            "schema_version)";
    return false;
  }
  std::vector<Row> version;
  std::string query =
      "SELECT version::pg_catalog.text FROM " + schema + ".schema_version WHERE program = 'ktq'";
  // A table of that name but other columns is another program's; a missing
  // privilege is reported as what it is.
  bool read = connection_->execute(query, {}, &version, error);
  if (!read && connection_->last_state() == "42501") return false;
  if (!read || version.size() != 1 || !version[0][0]) {
    error = "the schema " + schema +
            " holds tables of another program (its schema_version is not ktq's)";
    return false;
  }
  if (*version[0][0] == std::to_string(kSchemaVersion)) return true;
  from_version3 = *version[0][0] == "3";
  if (from_version3) return true;
  long long found = std::stoll(*version[0][0]);
  error = "the database holds schema version " + *version[0][0] +
          (found > kSchemaVersion ? ", newer than the " + std::to_string(kSchemaVersion) +
                                        " this ktq knows: use a newer ktq"
                                  : ", not " + std::to_string(kSchemaVersion));
  return false;
}

// No schema ktq yet: a new database, or one whose tables an earlier ktq left
// in public.
bool PostgresStore::make_schema(const std::string& role, std::string& error) {
  std::vector<std::string> earlier;
  if (!pg_present_tables(*connection_, "public", earlier, error)) return false;
  bool moving = std::find(earlier.begin(), earlier.end(), "schema_version") != earlier.end();
  if (!moving) {
    return connection_->execute(std::string("CREATE SCHEMA ") + kPgSchema, error) &&
           make_tables(error);
  }
  std::vector<std::string> foreign;
  if (!pg_foreign_objects(*connection_, "public", false, foreign, error)) return false;
  if (!foreign.empty() || earlier.size() != kPgTableCount) {
    error = std::string(
                "the schema public holds tables of an earlier ktq, which now keeps them "
                "in a schema ") +
            kPgSchema + " of its own, but " +
            (foreign.empty() ? std::string("not all four of them (schema_version, records, "
                                           "findings, collect_runs)")
                             : "they are not " + role + "'s alone (" + foreign.front() + ")") +
            ": ktq moves them only when " + role +
            " owns them and nothing of another role is on them; have their owner move them "
            "(ALTER TABLE public.records SET SCHEMA " +
            kPgSchema + ", and so on, as that role, after CREATE SCHEMA " + kPgSchema +
            " AUTHORIZATION " + role + ") or drop them";
    return false;
  }
  bool from_version3 = false;
  if (!check_version(earlier, "public", from_version3, error)) return false;
  std::string move = std::string("CREATE SCHEMA ") + kPgSchema + ";";
  for (size_t n = 0; n < kPgTableCount; ++n)
    move += std::string(" ALTER TABLE public.") + kPgTables[n] + " SET SCHEMA " + kPgSchema + ";";
  if (!connection_->execute(move, error) || (from_version3 && !migrate_from_version3(error)))
    return false;
  add_day_statistics();
  return true;
}

bool PostgresStore::make_tables(std::string& error) {
  std::string setup = std::string(kPostgresSchema) +
                      "INSERT INTO ktq.schema_version (program, version) VALUES ('ktq', " +
                      std::to_string(kSchemaVersion) + ");";
  if (!connection_->execute(setup, error)) return false;
  add_day_statistics();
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
    if (loaded.file.unread) {
      add_unread(copy.unread, loaded);
      continue;
    }
    if (!paths.insert(loaded.stored_path).second) {
      ++copy.repeated;
      if (!report.ok()) ++copy.repeated_with_findings;
      continue;
    }
    append_row(records, loaded);
    copy.sites.insert(loaded.site);
    ++copy.rows;
    if (!report.ok()) ++copy.with_findings;
    for (size_t n = 0; n < report.findings.size(); ++n) {
      for (const Cell& cell : {Cell(loaded.site), Cell(loaded.stored_path), Cell(std::to_string(n)),
                               Cell(std::string(report.findings[n].code)),
                               Cell(stored_message(report.findings[n].message))}) {
        append_copy_field(findings, cell);
        findings += '\t';
      }
      findings.back() = '\n';
    }
  }
  return copy;
}

// A batch is first taken for new files, as long as the batches before it
// were: those of a fresh load, of a new site or of a new folder. One that
// is not is merged, and so are the batches after it, until one of them
// holds new files only.
bool PostgresStore::write_batch(const CopyBatch& batch, BatchCounts& counts, std::string& error) {
  if (!lock_sites(batch.sites, error)) return false;
  // Files left unread alone only get their times and mark: the merge's
  // statements would find nothing to do, at a round trip each.
  if (batch.rows == 0) {
    copy_straight_ = true;
    return mark_unread_seen(batch, counts, error);
  }
  // A batch with files left unread holds stored rows: it is merged.
  if (copy_straight_ && batch.unread.count == 0 && savepoints_ < kSavepointsPerTransaction) {
    bool inserted = false;
    if (!insert_new_batch(batch, inserted, counts, error)) return false;
    if (inserted) return true;
    copy_straight_ = false;
  }
  if (!merge_batch(batch, counts, error)) return false;
  copy_straight_ = counts.added == batch.rows;
  return true;
}

// Copies the batch straight into records and findings; `inserted` is false
// when a row or finding of the batch was stored already, or when not every
// row was taken (a trigger of the operator's may skip one, which a merge
// then counts as it should), and the copy has been undone. A failure of
// any other kind fails the batch.
bool PostgresStore::insert_new_batch(const CopyBatch& batch, bool& inserted, BatchCounts& counts,
                                     std::string& error) {
  static const std::string copy_records = copy_records_sql();
  ++savepoints_;
  size_t added = 0;
  bool copied =
      connection_->execute("SAVEPOINT new_files", error) &&
      connection_->copy_in(copy_records, batch.records, error, &added) &&
      (batch.findings.empty() || connection_->copy_in(kCopyFindingsSql, batch.findings, error));
  if (!copied && connection_->last_state() != "23505") return false;
  inserted = copied && added == batch.rows;
  if (!inserted) return connection_->execute("ROLLBACK TO SAVEPOINT new_files", error);
  if (!connection_->execute("RELEASE SAVEPOINT new_files", error)) return false;
  counts.added += added;
  counts.written_with_findings += batch.with_findings;
  counts.unchanged += batch.repeated;
  counts.unchanged_with_findings += batch.repeated_with_findings;
  return true;
}

bool PostgresStore::merge_batch(const CopyBatch& batch, BatchCounts& counts, std::string& error) {
  const std::string& records = batch.records;
  const std::string& findings = batch.findings;
  static const std::string merge = merge_sql();
  std::vector<Row> unchanged, merged;
  bool ok = connection_->execute("TRUNCATE pg_temp.incoming, pg_temp.incoming_findings", error) &&
            connection_->copy_in("COPY pg_temp.incoming FROM STDIN", records, error) &&
            (findings.empty() ||
             connection_->copy_in("COPY pg_temp.incoming_findings FROM STDIN", findings, error)) &&
            lock_sites(batch.sites, error) &&
            connection_->execute(kUnchangedSql, {}, &unchanged, error) &&
            connection_->execute(merge, {}, &merged, error) &&
            connection_->execute(kReplaceFindingsSql, error) &&
            mark_unread_seen(batch, counts, error);
  if (!ok) return false;
  counts.unchanged += count_cell(unchanged, 0) + batch.repeated;
  counts.unchanged_with_findings += count_cell(unchanged, 1) + batch.repeated_with_findings;
  counts.added += count_cell(merged, 0);
  counts.replaced += count_cell(merged, 1);
  counts.written_with_findings += count_cell(merged, 2);
  return true;
}

bool PostgresStore::mark_unread_seen(const CopyBatch& batch, BatchCounts& counts,
                                     std::string& error) {
  const UnreadKeys& unread = batch.unread;
  if (unread.count == 0) return true;
  if (!connection_->execute(kUnreadSeenSql,
                            {unread.sites + "}", unread.paths + "}", target_.started,
                             std::to_string(target_.run_mark)},
                            nullptr, error))
    return false;
  counts.unchanged += unread.count;
  counts.unchanged_with_findings += unread.with_findings;
  return true;
}

bool PostgresStore::prune(const PruneScope& scope, size_t& pruned, std::string& error) {
  if (scope.roots.empty()) return true;
  std::vector<Row> rows;
  locked_.clear();
  // Only rows that this run did not find come back.
  const std::string mark = std::to_string(target_.run_mark);
  bool ok = connection_->execute("BEGIN", error);
  if (scope.sites_from_folders)
    ok = ok && connection_->execute(
                   "SELECT site, path FROM ktq.records WHERE run_mark IS DISTINCT FROM $1::bigint",
                   {mark}, &rows, error);
  else
    ok = ok && lock_sites({target_.site}, error) &&
         connection_->execute(
             "SELECT site, path FROM ktq.records WHERE site = $1 AND run_mark IS DISTINCT FROM "
             "$2::bigint",
             {target_.site, mark}, &rows, error);
  std::vector<const Row*> candidates;
  std::set<std::string> sites;
  for (const Row& row : rows) {
    if (!in_prune_scope(scope, target_.site, *row[0], *row[1])) continue;
    candidates.push_back(&row);
    sites.insert(*row[0]);
  }
  ok = ok && lock_sites(sites, error);
  std::string gone;
  size_t count = 0;
  for (const Row* row : candidates) {
    // Checked under the site's lock that the delete holds too.
    if (!file_is_gone(original_text(*(*row)[1]))) continue;
    append_copy_field(gone, (*row)[0]);
    gone += '\t';
    append_copy_field(gone, (*row)[1]);
    gone += '\n';
    ++count;
  }
  ok = ok && connection_->execute("TRUNCATE pg_temp.gone", error) &&
       connection_->copy_in("COPY pg_temp.gone FROM STDIN", gone, error) &&
       connection_->execute(
           "DELETE FROM ktq.findings f USING pg_temp.gone g WHERE f.site = "
           "g.site AND f.path = g.path",
           error) &&
       connection_->execute(
           "DELETE FROM ktq.records r USING pg_temp.gone g WHERE r.site = "
           "g.site AND r.path = g.path",
           error) &&
       connection_->execute("COMMIT", error);
  if (!ok) {
    rollback();
    return false;
  }
  pruned = count;
  return true;
}

// Reads identities over a connection of its own, which only reads, with
// the store's search_path: one reader per worker.
class PostgresIdentityReader : public IdentityReader {
 public:
  explicit PostgresIdentityReader(std::unique_ptr<PgConnection> connection)
      : connection_(std::move(connection)) {}

  bool look_up(const std::vector<LoadedFile>& files,
               std::vector<std::optional<StoredIdentity>>& found) override {
    found.assign(files.size(), std::nullopt);
    UnreadKeys keys;
    for (const LoadedFile& file : files) add_unread(keys, file);
    std::vector<Row> rows;
    std::string error;
    if (!connection_->execute(kLookupSql, {keys.sites + "}", keys.paths + "}"}, &rows, error))
      return false;
    for (const Row& row : rows) {
      if (row.size() != 7 || !row[0] || !row[1] || !row[2] || !row[3] || !row[4] || !row[5] ||
          !row[6])
        continue;
      size_t at = std::stoull(*row[0]) - 1;
      if (at >= found.size()) continue;
      auto number = [&row](size_t column) { return std::stoll(*row[column]); };
      StoredIdentity& stored = found[at].emplace();
      stored.identity =
          FileIdentity{static_cast<uint64_t>(number(1)), static_cast<uint64_t>(number(2)),
                       static_cast<uint64_t>(number(3)), number(4), number(5)};
      stored.with_findings = number(6) == 0;
    }
    return true;
  }

  // The rows of the files named, each with its place among them (from 1).
  static constexpr const char* kLookupSql =
      "SELECT k.n, r.device, r.inode, r.size, r.mtime_ns, r.ctime_ns, r.ok FROM "
      "unnest($1::text[], $2::text[]) WITH ORDINALITY AS k(site, path, n) JOIN ktq.records r "
      "ON r.site = k.site AND r.path = k.path";

 private:
  std::unique_ptr<PgConnection> connection_;
};

std::unique_ptr<IdentityReader> PostgresStore::open_identity_reader() const {
  std::string error;
  std::unique_ptr<PgConnection> connection = PgConnection::connect(target_.database, error);
  if (!connection || !connection->execute(kSearchPathSql, error) ||
      !connection->execute("SET default_transaction_read_only = on", error))
    return nullptr;
  return std::make_unique<PostgresIdentityReader>(std::move(connection));
}

void PostgresStore::record_run(const LoadCounts& counts, bool rolled_back, int status) {
  std::vector<Cell> values = {target_.site, target_.started, utc_now()};
  for (size_t number : {counts.added, counts.replaced, counts.unchanged, counts.with_findings,
                        counts.unreadable, counts.pruned})
    values.emplace_back(std::to_string(number));
  values.emplace_back(rolled_back ? "1" : "0");
  values.emplace_back(std::to_string(status));
  std::string ignored;
  connection_->execute(
      "INSERT INTO ktq.collect_runs (site, started, finished, added, replaced, unchanged, "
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
