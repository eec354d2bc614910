#include "progress_line.h"

#include <unistd.h>

#include <cstdio>
#include <ostream>

namespace ktq {
namespace {

using Clock = std::chrono::steady_clock;

void write_stderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = ::write(2, text.data() + done, text.size() - done);
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

}  // namespace

ProgressLine start_progress(size_t total, bool quiet, std::ostream* output) {
  ProgressLine progress;
  progress.enabled = !quiet && ::isatty(2) == 1;
  if (output != nullptr && ::isatty(1) == 1) progress.output = output;
  progress.total = total;
  progress.start = Clock::now();
  progress.last_shown = progress.start;
  return progress;
}

std::string progress_text(size_t done, size_t total, double seconds, bool total_final) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f/s",
                seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  return std::to_string(done) + " of " + std::to_string(total) + " records" +
         (total_final ? ", " : " found so far, ") + rate;
}

void update_progress(ProgressLine& progress, size_t done) {
  if (!progress.enabled) return;
  Clock::time_point now = Clock::now();
  if (now - progress.start < std::chrono::seconds(1)) return;
  if (now - progress.last_shown < std::chrono::milliseconds(200)) return;
  if (progress.output != nullptr) progress.output->flush();
  double seconds = std::chrono::duration<double>(now - progress.start).count();
  // \r and "erase to end of line" redraw the line in place.
  write_stderr("\r" + progress_text(done, progress.total, seconds, progress.total_final) +
               "\x1b[K");
  progress.shown = true;
  progress.last_shown = now;
}

void before_output(ProgressLine& progress) {
  if (progress.output != nullptr) finish_progress(progress);
}

void finish_progress(ProgressLine& progress) {
  if (progress.shown) write_stderr("\r\x1b[K");
  progress.shown = false;
}

}  // namespace ktq
