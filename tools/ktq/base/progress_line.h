// A one-line progress report on a terminal's standard error for long runs:
// records done, of how many, and the rate. Silent unless stderr is a
// terminal, the run is not quiet and it has lasted about a second.
#ifndef KTQ_PROGRESS_LINE_H
#define KTQ_PROGRESS_LINE_H

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <string>

namespace ktq {

struct ProgressLine {
  bool enabled = false;
  size_t total = 0;
  bool total_final = true;  // false while the walk may find more
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_shown;
  bool shown = false;
  std::ostream* output = nullptr;  // the records' stream when it is the same terminal
};

// Enabled when standard error is a terminal and `quiet` is not set. When
// standard output is a terminal too, `output` is flushed before the line is
// drawn, and the line is cleared before output is written.
ProgressLine start_progress(size_t total, bool quiet, std::ostream* output = nullptr);
// Call before writing to the output: clears the line if it shares the terminal.
void before_output(ProgressLine& progress);
// Redraws the line at most a few times a second, once the run is a second old.
void update_progress(ProgressLine& progress, size_t done);
// Clears the line, if one was drawn, so that what follows starts clean.
void finish_progress(ProgressLine& progress);

// "1200 of 5000 records, 3400/s", or while the walk goes on "1200 of 5000
// records found so far, 3400/s".
std::string progress_text(size_t done, size_t total, double seconds, bool total_final = true);

}  // namespace ktq

#endif
