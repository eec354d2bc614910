#include "check_command.h"

#include <ostream>
#include <string>

#include "ordered_work.h"
#include "progress_line.h"
#include "record_report.h"
#include "record_summary.h"
#include "terminal_text.h"

namespace ktq {
namespace {

// What a worker hands back: the report, less its payload, for the summary,
// and the record's output already formatted.
struct InspectedRecord {
  RecordReport report;
  std::optional<int64_t> mtime_seconds;  // the file's, for the summary
  std::string output;
  std::string error_line;  // for standard error, when the input could not be read in text mode
};

InspectedRecord inspect_one(const RecordInput& input, FolderCursor& cursor,
                            const InspectOptions& options) {
  CheckedFile file = check_record_file(input, cursor);
  InspectedRecord done;
  if (options.files_with_findings) {
    // Paths alone, for xargs and the like: raw and NUL-ended with -0,
    // otherwise escaped as every name in text output is.
    if (!file.report.ok()) {
      done.output = options.null_output ? file.path + '\0' : terminal_name(file.path) + '\n';
    }
    if (file.report.input_failed()) {
      for (const Finding& finding : file.report.findings) {
        done.error_line +=
            "ktq: " + std::string(finding.code) + ": " + terminal_safe(finding.message) + '\n';
      }
    }
    file.report.payload.reset();
    done.mtime_seconds = mtime_seconds(file);
    done.report = std::move(file.report);
    return done;
  }
  bool shown = !options.summary_only && (!options.errors_only || !file.report.ok());
  bool in_stream = shown && options.format != OutputFormat::kText;
  if (file.report.input_failed() && !in_stream) {
    // Text output keeps to records, and a summary alone names no file: what
    // could not be read goes to stderr.
    for (const Finding& finding : file.report.findings) {
      done.error_line +=
          "ktq: " + std::string(finding.code) + ": " + terminal_safe(finding.message) + '\n';
    }
  } else if (shown) {
    switch (options.format) {
      case OutputFormat::kText: done.output = text_block(file); break;
      case OutputFormat::kJson: done.output = json_line(file); break;
      case OutputFormat::kCsv: done.output = csv_row(file); break;
    }
  }
  file.report.payload.reset();
  done.mtime_seconds = mtime_seconds(file);
  done.report = std::move(file.report);
  return done;
}

}  // namespace

int worse_status(int a, int b) {
  auto rank = [](int status) { return status == kExitUnreadable ? 2 : status == kExitFindings ? 1 : 0; };
  return rank(a) >= rank(b) ? a : b;
}

int inspect_inputs(const RecordInputs& inputs, const InspectOptions& options, std::ostream& out,
                   std::ostream& err) {
  int status = kExitOk;
  RecordSummary summary;
  ProgressLine progress = start_progress(inputs.files.size(), options.quiet, &out);
  bool first_block = true;
  if (options.format == OutputFormat::kCsv && !options.summary_only) out << kCsvHeader;
  run_in_order_with<InspectedRecord>(
      inputs.files.size(), options.threads, [&] { return FolderCursor(inputs.folders); },
      [&](FolderCursor& cursor, size_t i) { return inspect_one(inputs.files[i], cursor, options); },
      [&](size_t i, InspectedRecord& done) {
        const RecordReport& report = done.report;
        if (!report.ok())
          status = worse_status(status, report.input_failed() ? kExitUnreadable : kExitFindings);
        add_to_summary(summary, report, done.mtime_seconds);
        if (!done.error_line.empty()) {
          finish_progress(progress);
          out.flush();
          err << done.error_line << std::flush;
        }
        if (!done.output.empty()) {
          before_output(progress);
          // Text blocks are set apart by an empty line.
          if (options.format == OutputFormat::kText && !first_block && !options.files_with_findings)
            out << '\n';
          out << done.output;
          first_block = false;
        }
        update_progress(progress, i + 1);
        // Output that cannot be written ends the run: the caller reports it.
        return static_cast<bool>(out);
      });
  finish_progress(progress);
  if (options.summary || options.summary_only) {
    if (options.format == OutputFormat::kJson) {
      out << summary_json(summary).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    } else {
      if (!first_block) out << '\n';
      out << summary_text(summary);
    }
  }
  out.flush();
  return status;
}

}  // namespace ktq
