// `ktq report DB -o FILE`: one HTML page of what a database that collect
// filled holds, written whole or not at all.
#ifndef KTQ_REPORT_COMMAND_H
#define KTQ_REPORT_COMMAND_H

#include <sys/types.h>

#include <iosfwd>
#include <string>

#include "report_data.h"

#include "command.h"

namespace ktq {

struct ReportOptions {
  std::string database;
  std::string output;   // the page's file, or "-" for standard output
  std::string version;  // ktq's, for the page
  ReportFilters filters;
  int64_t quiet_after_days = kQuietAfterDays;  // sites whose newest record is older are quiet
};

// Exit status: 0 when the page was written, 2 when a --site names no site
// of the database, 3 when the database cannot be opened or read or the page
// cannot be written. A file is written beside its target and renamed over
// it, so that a failed run leaves no part of a page and any earlier page
// as it was; the path of the page is printed.
int run_report(const ReportOptions& options, std::ostream& out, std::ostream& err);

// Writes `content` to `path` through a temporary file in the same folder,
// given `mode`, flushed and renamed over it; on failure removes the
// temporary file and gives the errno.
bool write_file_atomically(const std::string& path, const std::string& content, mode_t mode,
                           int& error_number);

// Writes the page at `path` as a shell's ">" would, but whole or not at all:
// a new file or a regular file (reached through any links, which stay) is
// replaced through write_file_atomically with the mode it had; a FIFO, a
// terminal or /dev/null is written into; anything else is refused.
// `written_to` receives the file written, `failure` why it was not.
bool write_report_file(const std::string& path, const std::string& content, std::string& written_to,
                       std::string& failure);

// `ktq report`: its options, help and run.
CommandDefinition report_command();

}  // namespace ktq

#endif
