// Where `ktq collect` keeps its rows, behind one small interface: every
// store has the same tables, columns and meaning (store_schema.h). The
// driver in collect_command.cpp feeds a store batches of checked records
// inside transactions that it opens and commits.
#ifndef KTQ_COLLECT_STORE_H
#define KTQ_COLLECT_STORE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_file.h"
#include "store_cell.h"

namespace ktq {

// A record as a worker leaves it for the loader.
struct LoadedFile {
  CheckedFile file;
  // The path as both stores key the file's rows: stored_text(file.path).
  std::string stored_path;
  // The site its rows are keyed by, as stored: the run's, or with
  // --site-from-folder stored_text of its machine folder's name (empty when
  // it lies in no machine folder).
  std::string site;
  std::optional<std::string> file_md5;
  // Its row as record_cells makes it, for every file that is stored (all
  // but those that could not be read, and those left unread as their row
  // shows them unchanged); made by the worker, so that the thread that
  // writes the rows does not spend its time on them.
  std::vector<Cell> cells;
  // For a file left unread (file.unread): whether its row has findings.
  bool stored_with_findings = false;
};

// What a file's row says of it before the file is read.
struct StoredIdentity {
  FileIdentity identity;
  bool with_findings = false;
};

// Looks up the identities that rows hold, for one worker thread, over a
// connection of its own that only reads (the store's writes go on
// meanwhile), so that a file whose row shows it unchanged is not read.
class IdentityReader {
 public:
  virtual ~IdentityReader() = default;
  // For each of the files (site and stored_path set) the
  // identity of each one's row, or nothing for a file with no row or a row
  // without one; false when the lookup failed, and the files are then read.
  virtual bool look_up(const std::vector<LoadedFile>& files,
                       std::vector<std::optional<StoredIdentity>>& found) = 0;
};

// What the batches of a transaction did, counted once it is committed.
struct BatchCounts {
  size_t added = 0, replaced = 0, unchanged = 0;
  size_t written_with_findings = 0;    // added or replaced records with findings
  size_t unchanged_with_findings = 0;  // unchanged records with findings
};

// A run's totals, as committed.
struct LoadCounts {
  size_t added = 0, replaced = 0, unchanged = 0, with_findings = 0, unreadable = 0, pruned = 0;
};

// The rows --prune may remove: those of the run's site under one of the
// roots or, when the sites come from folders, every row under a root whose
// site is the stored name of its first folder below that root.
struct PruneScope {
  std::vector<std::string> roots;  // absolute, normal paths of the directories given
  bool sites_from_folders = false;
};

// Whether the row (site, stored path) is in the scope; `run_site` is the
// site of a run whose sites do not come from folders.
bool in_prune_scope(const PruneScope& scope, const std::string& run_site, const std::string& site,
                    const std::string& stored_path);

// The name of the first folder below `root` on the way to `path`, or
// nothing when the path does not lie in a folder below the root.
std::optional<std::string> first_folder_below(const std::string& path, const std::string& root);

class CollectStore {
 public:
  virtual ~CollectStore() = default;

  // Records per batch that suit this store.
  virtual size_t batch_size() const = 0;

  virtual bool begin(std::string& error) = 0;
  // In the open transaction: a new or changed file gets its row and findings
  // (replacing the old ones); an unchanged one only its last_seen. The store
  // keeps nothing of the files, which the caller frees, but may still be
  // writing their rows on return: a failure then shows in a later call.
  virtual bool store_batch(const std::vector<LoadedFile>& batch, std::string& error) = 0;
  // Commits the open transaction; `committed` receives what its batches did.
  virtual bool commit(BatchCounts& committed, std::string& error) = 0;
  virtual void rollback() = 0;

  // A reader of stored identities for the calling thread, or nothing when
  // none can be opened (every file is then read). Called from any thread
  // while the store is open.
  virtual std::unique_ptr<IdentityReader> open_identity_reader() const = 0;

  // Removes, in a transaction of its own, the rows (and findings) of the
  // scope's files that this run did not find (rows without its run_mark)
  // and that are gone.
  virtual bool prune(const PruneScope& scope, size_t& pruned, std::string& error) = 0;
  // One row of collect_runs; a store that cannot take it (the disk or server
  // that failed the load) has been reported already.
  virtual void record_run(const LoadCounts& counts, bool rolled_back, int status) = 0;
};

// Where a run stores its rows and when it started (first_seen, last_seen).
struct StoreTarget {
  std::string database;  // a file path, a postgresql:// URI or a keyword string
  std::string site;
  std::string started;  // UTC, YYYY-MM-DDTHH:MM:SSZ
  // Drawn at random for the run and stored in every row it finds, so that
  // --prune tells them from the rest whatever the clock did.
  int64_t run_mark = 0;
};

// A run_mark no other run is likely to draw.
int64_t draw_run_mark();

// A record's cells in the order of store_schema.h's columns, as text (NULL when absent), with
// its site `loaded.site`, first_seen and last_seen both the target's start
// and its run_mark.
std::vector<Cell> record_cells(const LoadedFile& loaded, const StoreTarget& target);

// A file's identity as a row holds it: the device and inode bit for bit as
// signed 64-bit integers, which is what both stores' columns take.
int64_t stored_number(uint64_t field);

// Valid UTF-8 (no overlong form, surrogate or code point past U+10FFFF)
// without NUL: what a UTF-8 server takes as text.
bool storable_text(std::string_view text);

// A record's text as both stores keep it: a backslash doubled, and NUL and
// every byte that is not part of valid UTF-8 written as \xNN, so that any
// bytes a record holds become text a UTF-8 server takes, and can be read
// back exactly. Other characters, controls included, stay as they are.
std::string stored_text(std::string_view bytes);

// The bytes stored_text was given. A backslash that starts neither escape,
// as in a row stored before texts were escaped, stands for itself.
std::string original_text(std::string_view stored);

// A finding's message as both stores keep it: ktq's own text for people, so
// backslashes stay as they are, and only NUL and bytes that are not UTF-8
// (from a quoted element name) are written as \xNN.
std::string stored_message(std::string_view message);

// True when nothing is at the path now: what --prune asks of a file just
// before it removes the file's row, so that a file stored by another
// collector since this run's walk keeps its row. A path that cannot be
// examined (no permission, too long) counts as there.
bool file_is_gone(const std::string& path);

// True when a path lies strictly under the directory `root`.
bool path_is_under(const std::string& path, const std::string& root);

}  // namespace ktq

#endif
