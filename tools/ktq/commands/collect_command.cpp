#include "collect_command.h"
#include "command.h"
#include "input_options.h"
#include <iostream>
#include <memory>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <unordered_set>
#include <vector>

#include "civil_time.h"
#include "collect_store.h"
#include "crypto_primitives.h"
#include "open_store.h"
#include "hex_text.h"
#include "byte_budget.h"
#include "ordered_work.h"
#include "progress_line.h"
#include "record_report.h"
#include "terminal_text.h"

namespace ktq {

namespace {

// Stored text fields that hold one short value in every record the library
// writes (Version, Date) keep at most this much of a longer, wrong one.
constexpr size_t kMaxStoredFieldBytes = 256;

// Cuts a text to at most `limit` bytes, at the start of a UTF-8 character.
void cut_text(std::optional<std::string>& text, size_t limit) {
  if (!text || text->size() <= limit) return;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) --end;
  text->resize(end);
  text->shrink_to_fit();
}

// The bytes a loaded file holds: its row, findings and path.
size_t held_bytes(const LoadedFile& loaded) {
  size_t bytes = sizeof loaded + loaded.file.path.size() + loaded.stored_path.size();
  for (const Cell& cell : loaded.cells) bytes += sizeof cell + (cell ? cell->size() : 0);
  for (const Finding& finding : loaded.file.report.findings)
    bytes += sizeof finding + finding.message.size();
  return bytes;
}

// The stored name of the machine folder an input was found in: the folder
// right below the directory given. Empty for a file directly in it or named
// by itself.
std::string machine_site(const RecordInput& input, const ReleasableList<InputFolder>& folders) {
  if (input.folder == kNoFolder) return std::string();
  size_t folder = input.folder;
  while (folders[folder].depth > 1) folder = folders[folder].parent;
  return folders[folder].depth == 1 ? stored_text(folders[folder].name) : std::string();
}

// Gives a loaded file the path, stored path and site its row is keyed by.
void name_one(const RecordInput& input, const StoreTarget& target,
              const ReleasableList<InputFolder>* machine_folders, LoadedFile& loaded) {
  loaded.file.path = input.path;
  loaded.site = machine_folders ? machine_site(input, *machine_folders) : target.site;
  if (input.failure) {
    loaded.stored_path = stored_text(input.path);
    return;
  }
  std::error_code failure;
  std::filesystem::path absolute = std::filesystem::absolute(input.path, failure);
  if (!failure) loaded.file.path = absolute.lexically_normal().string();
  loaded.stored_path = stored_text(loaded.file.path);
}

// Reads, checks and makes the row of one input that name_one named, unless
// its row shows it unchanged (`stored`); false, leaving `loaded` as it was,
// when the budget has no room for its bytes now. With sites from folders, a
// file in no machine folder is left unread, its site empty.
bool load_one(const RecordInput& input, FolderCursor& cursor, const StoreTarget& target,
              const std::optional<StoredIdentity>& stored, BudgetedRead& admission,
              LoadedFile& loaded) {
  if (input.failure) {
    loaded.file.report.findings.push_back(*input.failure);
    return true;
  }
  if (loaded.site.empty()) return true;
  Finding problem;
  std::optional<std::string> bytes = read_record_file(
      input, cursor, loaded.file, &problem, &admission, stored ? &stored->identity : nullptr);
  if (admission.deferred) return false;
  if (loaded.file.unread) {
    loaded.stored_with_findings = stored->with_findings;
    admission.done(held_bytes(loaded));
    return true;
  }
  if (!bytes) {
    loaded.file.report.findings.push_back(std::move(problem));
  } else {
    const std::string& content = *bytes;
    uint8_t digest[16];
    if (md5_digest(content.data(), content.size(), digest)) {
      loaded.file_md5 =
          upper_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    }
    loaded.file.report = inspect_record(content);
  }
  bytes.reset();
  // Every file that is stored gets its row here, on the worker. The row
  // holds the payload from then on.
  RecordReport& report = loaded.file.report;
  if (!report.input_failed()) {
    cut_text(report.version, kMaxStoredFieldBytes);
    cut_text(report.date, kMaxStoredFieldBytes);
    loaded.cells = record_cells(loaded, target);
    report.payload.reset();
  }
  admission.done(held_bytes(loaded));
  return true;
}

// What a worker keeps between its chunks: its way into the folders, and
// once the store is open its reader of stored identities.
struct LoadContext {
  explicit LoadContext(const ReleasableList<InputFolder>& folders) : cursor(folders) {}
  FolderCursor cursor;
  bool reader_tried = false;
  std::unique_ptr<IdentityReader> reader;
  std::vector<std::optional<StoredIdentity>> stored;  // of the chunk's files
};

// The stored identities of a chunk's files, when the worker has a reader
// (opening one once the store is open); none otherwise, and the files are
// read.
void look_up_stored(LoadContext& context, const std::atomic<const CollectStore*>& store,
                    const std::vector<LoadedFile>& files) {
  const CollectStore* open = store.load();
  if (!context.reader_tried && open) {
    context.reader_tried = true;
    context.reader = open->open_identity_reader();
  }
  if (!context.reader || !context.reader->look_up(files, context.stored))
    context.stored.assign(files.size(), std::nullopt);
}

// What a worker hands over: the records it loaded, and the bytes of the
// budget that they hold.
struct LoadedChunk {
  std::vector<LoadedFile> files;
  size_t reserved = 0;
};

// Gives the pages freed since the last call back to the system. The workers
// make rows in heaps of their own threads, and a heap keeps the pages freed
// in it for reuse: without this, the run's peak memory goes on growing with
// the records loaded, well past what is in flight at once.
void give_back_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Rows of a transaction, counted once it committed.
void commit_into(const BatchCounts& committed, LoadCounts& counts) {
  counts.added += committed.added;
  counts.replaced += committed.replaced;
  counts.unchanged += committed.unchanged;
  counts.with_findings += committed.written_with_findings + committed.unchanged_with_findings;
}

void print_counts(std::ostream& out, const CollectOptions& options, const std::string& name,
                  const LoadCounts& counts, bool failed, int status) {
  if (options.json) {
    nlohmann::ordered_json summary = {{"database", name},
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
  out << terminal_name(name) << ": " << counts.added << " added, " << counts.replaced
      << " replaced, " << counts.unchanged << " unchanged (" << counts.with_findings
      << " with findings), " << counts.unreadable << " unreadable"
      << (options.prune ? ", " + std::to_string(counts.pruned) + " pruned" : std::string())
      << (failed ? "; the last transaction was rolled back" : "") << '\n';
}

}  // namespace

std::string default_site() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

int collect_records(InputWalk& walk, const CollectOptions& options, std::ostream& out,
                    std::ostream& err) {
  std::string error, name = options.database;
  StoreTarget target{options.database, options.site.empty() ? default_site() : options.site,
                     utc_now(), draw_run_mark()};
  std::unique_ptr<CollectStore> store;
  // The store once it is open, for the workers' readers; never with --verify.
  std::atomic<const CollectStore*> open_store{nullptr};
  // Opened once the walk has found an input, so that a run refused for
  // finding none leaves the database as it was: by the feed, whose thread
  // shares this one's descriptors, before the workers see that input.
  bool tried = false;
  auto open_once = [&] {
    if (tried) return store != nullptr;
    tried = true;
    if (std::string warning = database_warning(target.database); !warning.empty())
      err << "ktq: warning: " << terminal_safe(warning) << '\n';
    store = open_collect_store(target, name, error);
    if (store && !options.verify) open_store = store.get();
    if (store) return true;
    err << "ktq: cannot use the database " << terminal_name(name) << ": " << terminal_safe(error)
        << '\n';
    return false;
  };
  int status = kExitOk;
  LoadCounts counts;
  ProgressLine progress = start_progress(0, options.quiet);
  bool in_transaction = false;
  size_t written = 0;  // rows stored in the open transaction
  bool failed = false;
  std::vector<LoadedFile> batch;
  // Rows waiting in the batch, and queued by the store, take at most a
  // quarter of the budget: the batch is written once it holds a sixteenth,
  // and a store queues a few batches at most. The rest is for the records
  // being read and checked.
  size_t batch_bytes = 0;
  const size_t batch_byte_limit = std::max<size_t>(options.memory_budget / 16, 1);
  ByteBudget budget(options.memory_budget - options.memory_budget / 4);
  // Files already stored. Each goes back into the chunk slot of a file taken
  // into the batch, so that the worker that reuses the chunk frees it; a
  // large one is freed at once.
  std::vector<LoadedFile> stored;
  // Commits the open transaction and counts what it stored.
  auto commit = [&]() {
    BatchCounts committed;
    in_transaction = false;
    if (!store->commit(committed, error)) return false;
    commit_into(committed, counts);
    give_back_freed_memory();
    return true;
  };
  // Stores the batch in the open transaction (opening one first), and
  // commits when the transaction is full.
  auto store_batch = [&]() {
    if (batch.empty()) return true;
    if (!in_transaction && !store->begin(error)) return false;
    in_transaction = true;
    written += batch.size();
    bool batch_stored = store->store_batch(batch, error);
    constexpr size_t kFreedAtOnce = size_t{64} << 10;
    for (LoadedFile& done : batch) {
      if (held_bytes(done) >= kFreedAtOnce) done = LoadedFile();
    }
    if (stored.empty()) stored.swap(batch);
    for (LoadedFile& done : batch) stored.push_back(std::move(done));
    batch.clear();
    batch_bytes = 0;
    if (!batch_stored) return false;
    if (written >= options.records_per_transaction) {
      written = 0;
      if (!commit()) return false;
    }
    return true;
  };
  auto load = [&](size_t i, LoadedFile& loaded) {
    const RecordReport& report = loaded.file.report;
    update_progress(progress, i + 1);
    if (options.site_from_folder && loaded.site.empty() && !report.input_failed()) {
      status = kExitUnreadable;
      ++counts.unreadable;
      finish_progress(progress);
      err << "ktq: " << terminal_name(loaded.file.path)
          << ": not in a machine folder: --site-from-folder takes records from PATH/MACHINE/ "
             "only\n";
      return true;
    }
    if (report.input_failed()) {
      status = kExitUnreadable;
      ++counts.unreadable;
      finish_progress(progress);
      for (const Finding& finding : report.findings) {
        err << "ktq: " << finding.code << ": " << terminal_safe(finding.message) << '\n';
      }
      return true;
    }
    bool with_findings = loaded.file.unread ? loaded.stored_with_findings : !report.ok();
    if (with_findings && options.strict) status = worse_status(status, kExitFindings);
    batch_bytes += held_bytes(loaded);
    batch.push_back(std::move(loaded));
    if (!stored.empty()) {
      loaded = std::move(stored.back());
      stored.pop_back();
    }
    // A batch never reaches past the end of its transaction.
    size_t room = options.records_per_transaction - written;
    bool full =
        batch.size() >= std::min(store->batch_size(), room) || batch_bytes >= batch_byte_limit;
    if (full && !store_batch()) {
      failed = true;
      return false;
    }
    return true;
  };
  RecordInputs& inputs = walk.inputs();
  run_fed_in_order<LoadedChunk>(
      options.threads,
      [&] {
        // The store opens as soon as the walk has found an input and before
        // any is read, so that the workers find the rows that spare reads.
        std::optional<size_t> known = walk.feed();
        if (known && *known > 0) open_once();
        return known;
      },
      [&] { return LoadContext(inputs.folders); },
      [&](LoadContext& context, size_t begin, size_t end, LoadedChunk& chunk) {
        // The chunk's files are named first, so that their rows' identities
        // are looked up at once, before any of them is read.
        std::vector<LoadedFile>& files = chunk.files;
        files.clear();
        for (size_t i = begin; i < end; ++i) {
          files.emplace_back();
          name_one(inputs.files[i], target, options.site_from_folder ? &inputs.folders : nullptr,
                   files.back());
        }
        look_up_stored(context, open_store, files);
        for (size_t i = begin; i < end; ++i) {
          BudgetedRead admission(budget, i, i == begin, chunk.reserved);
          LoadedFile& loaded = files[i - begin];
          if (!load_one(inputs.files[i], context.cursor, target, context.stored[i - begin],
                        admission, loaded)) {
            files.resize(i - begin);
            return i;
          }
        }
        return end;
      },
      [&](size_t begin, size_t end, LoadedChunk& chunk) {
        // Taken into the batch, the rows are counted there.
        struct Release {
          ByteBudget& budget;
          size_t& reserved;
          ~Release() { budget.release(reserved); }
        } release{budget, chunk.reserved};
        if (!open_once()) return false;
        progress.total = walk.found();
        progress.total_final = walk.finished();
        for (size_t n = 0; n < chunk.files.size(); ++n) {
          if (!load(begin + n, chunk.files[n])) return false;
        }
        // Their rows hold what they need: the walk may let go of these inputs.
        walk.release_before(end);
        return true;
      },
      [] {}, [](LoadContext&) {}, &budget);
  finish_progress(progress);
  if (inputs.files.empty() && !options.allow_empty) {
    err << no_inputs_message("collect");
    return kExitUsage;
  }
  if (!open_once()) return kExitUnreadable;
  if (!failed && !store_batch()) failed = true;
  if (!failed && in_transaction && !commit()) failed = true;
  if (failed) {
    store->rollback();
    err << "ktq: cannot write to the database " << terminal_name(name) << ": "
        << terminal_safe(error) << '\n';
    status = kExitUnreadable;
  }
  if (!failed && options.prune) {
    // A run that could not read everything cannot tell a gone file from an
    // unreadable one: it removes nothing.
    if (counts.unreadable > 0) {
      err << "ktq: --prune removed nothing: some inputs could not be read\n";
    } else if (!store->prune(PruneScope{options.prune_roots, options.site_from_folder},
                             counts.pruned, error)) {
      err << "ktq: cannot prune the database " << terminal_name(name) << ": "
          << terminal_safe(error) << '\n';
      failed = true;
      status = kExitUnreadable;
    }
  }
  store->record_run(counts, failed, status);
  store.reset();
  print_counts(out, options, name, counts, failed, status);
  return status;
}

namespace {

constexpr const char* kCollectFooter = R"(
Loads every record the inputs name into the database DB: an SQLite file
(created when missing), or a PostgreSQL server given as a postgresql:// URI or
a libpq keyword string ("host=db.example dbname=fleet user=ktq"). One row per
site (--site, by default the host name) and file in the table records, with
every decoded field, the finding codes, and the file's absolute path, size and
modification time; each finding as a row of the table findings. Records with
findings are loaded too; inputs that cannot be read are reported on stderr and
left out. A file whose path, size, modification time and content match its
row is left alone, so a second run over the same files adds nothing; a changed
file replaces its row and findings. A file whose device, inode, size,
modification and change times match its row is not even read (--verify: every
file is read and checked). Rows are committed in transactions of
--transaction-size records (a record's row and its findings always together):
a run that is killed loses at most the open transaction, the database stays
consistent, and running the same command again completes it. Rows of files
that have since gone are kept; --prune removes this site's rows under the
directories given (not when some input could not be read). Each row records
first_seen and last_seen (UTC start of the runs), and each run adds a row to
the table collect_runs with its counts. Prints the counts of added, replaced
and unchanged records as committed (not with --quiet; with --json as one
object {database, added, replaced, unchanged, with_findings, unreadable,
pruned, rolled_back, status}); after a failed write the rolled-back
transaction is not counted. The exit status is 0 when every readable record
was stored, damaged ones included (--strict: 1 when any has findings), and 3
when an input could not be read or the database could not be reached or
written.

--site-from-folder takes each PATH as a share with one folder per machine
(PATH/MACHINE/..., as each PC copies its records into
\\SERVER\SHARE\%COMPUTERNAME%\): a record's site is the name of its machine
folder, stored as the stores keep every text (bytes that are not UTF-8 as
\xNN, a backslash doubled). A record directly in PATH is refused: it is named
on stderr, counted as unreadable and makes the exit status 3. Each PATH must be
a directory; --site, - and --files-from cannot be given with it. With --prune,
a row is removed when its file is gone and it lies in a machine folder of a
PATH given whose name is its site: a machine folder renamed since the last run
loses its old site's rows, and its records come back under the new name.

A server is reached through libpq, which also reads PGHOST, PGDATABASE, PGUSER
and the like. The password comes from PGPASSWORD or the password file
(~/.pgpass, PGPASSFILE) only: a DB that holds one (password= or
sslpassword=, as libpq reads DB) is refused, since any user can read a
command line. Several collectors may load into one server at
once, one per site; collectors of the same site take turns per transaction.
A lost connection or a server restart ends the run with status 3 and the
open transaction rolled back; running it again completes the load.

Only its own database: an SQLite database collect made carries SQLite's
application_id 1263817009 ("KTQ1") and its schema version in user_version,
4; a database of version 1, 2 or 3 is migrated on the first run, every row
kept (version 1 and 2 with this run's site), and a newer version is refused. Any other database
that is not empty is refused before anything in it changes, whatever its
tables are called. A database of an earlier ktq (no application_id) is taken
when its schema is exactly collect's, and is marked on that run. On a server
the version is the row of the table schema_version; tables of another
program of the same names are refused.

Schema: see the README's ktq part (/usr/share/doc/ktq/README.md.gz in the ktq
package), or "sqlite3 DB .schema", or "psql DB -c '\d records'".

Examples:
  ktq collect fleet.db /srv/gathered
  PGPASSFILE=/etc/ktq/pgpass ktq collect --site lyon postgresql://ktq@db.example/fleet /srv/gathered
  sqlite3 fleet.db "SELECT os_major||'.'||os_minor||'.'||os_build, count(*) FROM records GROUP BY 1"
  sqlite3 fleet.db "SELECT code, count(*) FROM findings GROUP BY code")";

// Whether collect's DB argument names what PATH names instead: a folder, or
// a record file by its extension (given first, with no PATH after it).
bool names_record_input(const std::string& database) {
  std::error_code failure;
  if (std::filesystem::is_directory(database, failure)) return true;
  return has_record_extension(database) && std::filesystem::is_regular_file(database, failure);
}

// Sites from folders need directories of machine folders to take them
// from: neither --site, nor a list of paths, nor a PATH that names a file.
bool site_from_folder_usable(const InputOptions& inputs, const CollectOptions& options,
                             std::ostream& err) {
  std::string problem;
  if (!options.site.empty()) problem = "--site cannot be given with it";
  if (problem.empty() && !inputs.files_from.empty())
    problem = "--files-from cannot be given with it";
  for (const std::string& path : inputs.paths) {
    std::error_code failure;
    if (!problem.empty()) break;
    if (path == "-")
      problem = "- (a list on standard input) cannot be given with it";
    else if (!std::filesystem::is_directory(path, failure))
      problem =
          "each PATH must be a directory of machine folders; " + terminal_name(path) + " is not";
  }
  if (problem.empty()) return true;
  err << "ktq: --site-from-folder: " << problem << "; see ktq collect --help\n";
  return false;
}

}  // namespace

CommandDefinition collect_command() {
  struct Args {
    InputOptions inputs;
    CollectOptions options;
    bool allow_empty = false;
  };
  auto args = std::make_shared<Args>();
  CollectOptions& options = args->options;
  options.threads = default_thread_count();
  CommandDefinition definition{
      "collect", "Load records into an SQLite database or a PostgreSQL server",
      std::string(kInputsHelp) + "\n" + kCollectFooter + "\n" + kExitStatusHelp};
  definition.options = {
      option("DB", options.database,
             "the database file, created when missing, or a postgresql:// URI or libpq keyword "
             "string",
             "", Completion::kFile, [](CLI::Option& database) { database.required(); }),
      option("PATH", args->inputs.paths,
             "record files, directories, or - for a list on standard input", "", Completion::kFile),
  };
  for (OptionDefinition& input : input_options(args->inputs, options.threads, options.quiet,
                                               args->allow_empty, options.memory_budget))
    definition.options.push_back(std::move(input));
  definition.options.push_back(untyped_option(
      "--transaction-size", options.records_per_transaction,
      "records written per transaction (default 20000)", "N", Completion::kNone,
      [](CLI::Option& size) { size.check(CLI::Range(size_t{1}, size_t{100'000'000})); }));
  definition.options.push_back(untyped_option(
      "--site", options.site,
      "the site these records come from, stored beside each path (default: the host name)", "NAME",
      Completion::kNone, [](CLI::Option& site) {
        site.check([](const std::string& name) {
          return name.empty() ? std::string("the site must not be empty") : std::string();
        });
      }));
  definition.options.push_back(
      flag("--site-from-folder", options.site_from_folder,
           "each PATH is a directory of machine folders: a record's site is the name of the "
           "folder below PATH it was found in (not with --site)"));
  definition.options.push_back(
      flag("--prune", options.prune,
           "remove the rows of files under the directories given that are gone"));
  definition.options.push_back(
      flag("--strict", options.strict, "records with findings make the exit status 1"));
  definition.options.push_back(
      flag("--verify", options.verify,
           "read and check every file, also those whose rows show them unchanged"));
  definition.options.push_back(
      flag("--json", options.json,
           "the closing counts as one JSON object on stdout (also with --quiet)"));
  definition.run = [args] {
    CollectOptions& options = args->options;
    std::string hint;
    if (names_record_input(options.database))
      hint = "the database first, then a PATH, - or --files-from FILE: " +
             terminal_name(options.database) + " is a folder or record file, not a database";
    if (inputs_missing(args->inputs, "collect", hint, std::cerr)) return int{kExitUsage};
    if (options.site_from_folder && !site_from_folder_usable(args->inputs, options, std::cerr))
      return int{kExitUsage};
    InputWalk walk(args->inputs, std::cin);
    options.allow_empty = args->allow_empty;
    for (const std::string& path : args->inputs.paths) {
      std::error_code failure;
      if (path != "-" && std::filesystem::is_directory(path, failure)) {
        std::string root = std::filesystem::absolute(path, failure).lexically_normal().string();
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (!failure) options.prune_roots.push_back(root);
      }
    }
    return collect_records(walk, options, std::cout, std::cerr);
  };
  return definition;
}

}  // namespace ktq
