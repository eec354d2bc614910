#include "collect_command.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <unordered_set>
#include <vector>

#include "civil_time.h"
#include "collect_store.h"
#include "crypto_primitives.h"
#include "database_target.h"
#include "hex_text.h"
#include "ordered_work.h"
#include "progress_line.h"
#include "record_report.h"
#include "terminal_text.h"

namespace ktq {

namespace {

// Does not give up on a bad file: the failure becomes a finding in the report, so the file still
// takes its place in the order and load can count it.
LoadedFile load_one(const RecordInput& input, FolderCursor& cursor, const StoreTarget& target) {
  LoadedFile loaded;
  loaded.file.path = input.path;
  if (input.failure) {
    loaded.file.report.findings.push_back(*input.failure);
    return loaded;
  }
  std::error_code failure;
  std::filesystem::path absolute = std::filesystem::absolute(input.path, failure);
  // The path is made absolute and normalized, so that a/../b and b come out alike; if the current
  // folder cannot be had, the path as given stays.
  if (!failure) loaded.file.path = absolute.lexically_normal().string();
  Finding problem;
  std::optional<std::string> bytes = read_record_file(input, cursor, loaded.file, &problem);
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
  // Every file that is stored gets its row here, on the worker.
  if (!loaded.file.report.input_failed())
    loaded.cells = record_cells(loaded, target.site, target.started);
  return loaded;
}

// Rows of a transaction, counted once it committed.
void commit_into(const BatchCounts& committed, LoadCounts& counts) {
  counts.added += committed.added;
  counts.replaced += committed.replaced;
  counts.unchanged += committed.unchanged;
  counts.with_findings += committed.written_with_findings + committed.unchanged_with_findings;
}

// With json the line is printed even when quiet is set; quiet holds back only the text form.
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
    // Names may hold bytes that are not UTF-8; with the replace handler, dump writes a substitute
    // character instead of throwing.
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
  // Zeroed and one byte longer than the length passed, so a cut-off name still ends in NUL.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

int collect_records(InputWalk& walk, const CollectOptions& options, std::ostream& out,
                    std::ostream& err) {
  std::string error, name = options.database;
  StoreTarget target{options.database, options.site.empty() ? default_site() : options.site,
                     utc_now()};
  std::unique_ptr<CollectStore> store;
  // Opened once the walk has found an input, so that a run refused for
  // finding none leaves the database as it was.
  bool tried = false;
  auto open_once = [&] {
    if (tried) return store != nullptr;
    tried = true;
    if (is_postgres_target(target.database)) {
      if (std::string warning = pg_password_file_warning(target.database); !warning.empty())
        err << "ktq: warning: " << terminal_safe(warning) << '\n';
    }
    store = open_collect_store(target, name, error);
    if (store) return true;
    err << "ktq: cannot use the database " << terminal_name(name) << ": " << terminal_safe(error)
        << '\n';
    return false;
  };
  int status = kExitOk;
  LoadCounts counts;
  std::unordered_set<std::string> seen;  // every path this run found, for --prune
  ProgressLine progress = start_progress(0, options.quiet);
  bool in_transaction = false;
  size_t written = 0;  // rows stored in the open transaction
  bool failed = false;
  std::vector<LoadedFile> batch;
  // Files already stored. Each goes back into the chunk slot of a file taken
  // into the batch, so that the worker that reuses the chunk frees it.
  std::vector<LoadedFile> stored;
  // Commits the open transaction and counts what it stored.
  auto commit = [&]() {
    BatchCounts committed;
    in_transaction = false;
    if (!store->commit(committed, error)) return false;
    commit_into(committed, counts);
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
    if (stored.empty()) stored.swap(batch);
    for (LoadedFile& done : batch) stored.push_back(std::move(done));
    batch.clear();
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
    if (options.prune) seen.insert(loaded.file.path);
    std::optional<std::string> unstorable;
    if (!report.input_failed()) unstorable = store->unstorable(loaded);
    if (report.input_failed() || unstorable) {
      status = kExitUnreadable;
      ++counts.unreadable;
      finish_progress(progress);
      for (const Finding& finding : report.findings) {
        err << "ktq: " << finding.code << ": " << terminal_safe(finding.message) << '\n';
      }
      if (unstorable) {
        err << "ktq: unstorable: " << terminal_name(loaded.file.path) << ": "
            << terminal_safe(*unstorable) << '\n';
      }
      return true;
    }
    if (!report.ok() && options.strict) status = worse_status(status, kExitFindings);
    batch.push_back(std::move(loaded));
    if (!stored.empty()) {
      loaded = std::move(stored.back());
      stored.pop_back();
    }
    // A batch never reaches past the end of its transaction.
    size_t room = options.records_per_transaction - written;
    if (batch.size() >= std::min(store->batch_size(), room) && !store_batch()) {
      failed = true;
      return false;
    }
    return true;
  };
  RecordInputs& inputs = walk.inputs();
  run_fed_in_order<std::vector<LoadedFile>>(
      options.threads, [&] { return walk.feed(); }, [&] { return FolderCursor(inputs.folders); },
      [&](FolderCursor& cursor, size_t begin, size_t end, std::vector<LoadedFile>& loaded) {
        loaded.clear();
        for (size_t i = begin; i < end; ++i)
          loaded.push_back(load_one(inputs.files[i], cursor, target));
      },
      [&](size_t begin, size_t, std::vector<LoadedFile>& loaded) {
        if (!open_once()) return false;
        progress.total = walk.found();
        progress.total_final = walk.finished();
        for (size_t n = 0; n < loaded.size(); ++n) {
          if (!load(begin + n, loaded[n])) return false;
        }
        return true;
      },
      [] {}, [](FolderCursor&) {});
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
    } else if (!store->prune(options.prune_roots, seen, counts.pruned, error)) {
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

}  // namespace ktq
