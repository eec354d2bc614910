// `ktq inspect`: checks every record the inputs name, on several threads,
// and writes the reports in input order as text, JSON Lines or CSV, with or
// instead of a summary.
#ifndef KTQ_CHECK_COMMAND_H
#define KTQ_CHECK_COMMAND_H

#include <iosfwd>
#include <vector>

#include "record_inputs.h"

namespace ktq {

enum class OutputFormat { kText, kJson, kCsv };

struct InspectOptions {
  OutputFormat format = OutputFormat::kText;
  bool errors_only = false;   // only records with findings
  bool summary = false;       // totals after the records
  bool summary_only = false;  // totals instead of the records
  unsigned threads = 1;
  bool quiet = false;         // no progress line
  bool files_with_findings = false;  // only the paths of records with findings
  bool null_output = false;          // with files_with_findings: raw paths ended by NUL
};

// Exit status: 0 every record ok, 1 some record has findings, 3 some input
// could not be read (3 wins over 1).
enum ExitStatus { kExitOk = 0, kExitFindings = 1, kExitUsage = 2, kExitUnreadable = 3 };

int inspect_inputs(const RecordInputs& inputs, const InspectOptions& options, std::ostream& out,
                   std::ostream& err);

// Combines two statuses of one run: unreadable over findings over ok.
int worse_status(int a, int b);

}  // namespace ktq

#endif
