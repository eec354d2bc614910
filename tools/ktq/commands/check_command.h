// `ktq inspect`: checks every record the inputs name, on several threads,
// and writes the reports in input order as text, JSON Lines or CSV, with or
// instead of a summary.
#ifndef KTQ_CHECK_COMMAND_H
#define KTQ_CHECK_COMMAND_H

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "civil_time.h"
#include "byte_budget.h"
#include "exit_status.h"
#include "record_inputs.h"

#include "command.h"

namespace ktq {

struct RecordReport;

enum class OutputFormat { kText, kJson, kCsv };

struct InspectOptions {
  OutputFormat format = OutputFormat::kText;
  bool errors_only = false;   // only records with findings
  bool summary = false;       // totals after the records
  bool summary_only = false;  // totals instead of the records
  unsigned threads = 1;
  bool quiet = false;                // no progress line
  bool files_with_findings = false;  // only the paths of records with findings
  bool null_output = false;          // with files_with_findings: raw paths ended by NUL
  // Filters: a record is reported (and counted in the summary and the exit
  // status) only when it passes every one given. Inputs that cannot be read
  // always are.
  std::optional<int64_t> since, until;  // Date less its offset, seconds since 1970, inclusive
  std::vector<std::string> codes;       // has a finding of one of these codes
  std::vector<std::string> ids;         // its ID is one of these
  bool allow_empty = false;             // inputs that name no record are no error
  // Bytes that records being read and checked, and their output waiting to
  // be written, may hold at once (see byte_budget.h).
  size_t memory_budget = kDefaultMemoryBudget;
};

// Whether a record passes the options' filters.
bool passes_filters(const InspectOptions& options, const RecordReport& report);

// Checks the inputs as the walk finds them. Inputs that name no record at
// all are refused (status 2, nothing on `out`) unless allow_empty.
int inspect_inputs(InputWalk& walk, const InspectOptions& options, std::ostream& out,
                   std::ostream& err);

// `ktq inspect`: its options, help and run.
CommandDefinition inspect_command();

}  // namespace ktq

#endif
