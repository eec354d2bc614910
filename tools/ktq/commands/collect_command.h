// `ktq collect DB PATH...`: loads the records the inputs name into an SQLite
// database or a PostgreSQL server, one row per site and file, replacing the
// row of a file that changed and leaving unchanged ones alone. Loading
// commits in large transactions, so a run that is killed leaves the
// database consistent and a rerun completes it.
#ifndef KTQ_COLLECT_COMMAND_H
#define KTQ_COLLECT_COMMAND_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "byte_budget.h"
#include "collect_store.h"
#include "exit_status.h"
#include "record_inputs.h"

#include "command.h"

namespace ktq {

struct CollectOptions {
  std::string database;  // a file, a postgresql:// URI or a libpq keyword string
  std::string site;      // the key of this collector's rows beside their paths
  // Each record's site is the name of its machine folder: the folder right
  // below the directory given that it was found in.
  bool site_from_folder = false;
  unsigned threads = 1;
  bool quiet = false;                      // no progress line and no closing totals
  size_t records_per_transaction = 20000;  // rows written per transaction
  bool strict = false;                     // records with findings make the exit status 1
  // Every file is read and checked, also one whose row shows it unchanged.
  bool verify = false;
  bool json = false;   // the closing counts as one JSON object
  bool prune = false;  // remove rows of files under prune_roots that this run did not find
  std::vector<std::string> prune_roots;  // absolute, normal paths of the directories given
  bool allow_empty = false;              // inputs that name no record are no error
  // Bytes that records being read and checked, and rows waiting to be
  // written, may hold at once (see byte_budget.h).
  size_t memory_budget = kDefaultMemoryBudget;
};

// The site a collector takes when none is given: the host name.
std::string default_site();

// Exit status: 0 when every readable record was stored (records with
// findings included), 3 when some input could not be read or the database
// could not be opened or written, and with `strict` 1 when some record has
// findings (3 wins over 1). The counts printed are those committed.
// The inputs are loaded as the walk finds them; inputs that name no record
// at all are refused (status 2, the database left alone) unless allow_empty.
int collect_records(InputWalk& walk, const CollectOptions& options, std::ostream& out,
                    std::ostream& err);

// `ktq collect`: its options, help and run.
CommandDefinition collect_command();

}  // namespace ktq

#endif
