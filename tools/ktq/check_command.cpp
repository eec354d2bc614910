#include "check_command.h"

#include <algorithm>
#include <ostream>
#include <string>

#include "civil_time.h"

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
  bool selected = true;                  // passed the filters
  std::string output;
  std::string error_line;  // for standard error, when the input could not be read in text mode
};

InspectedRecord inspect_one(const RecordInput& input, FolderCursor& cursor,
                            const InspectOptions& options) {
  CheckedFile file = check_record_file(input, cursor);
  InspectedRecord done;
  if (!file.report.input_failed() && !passes_filters(options, file.report)) {
    done.selected = false;
    return done;
  }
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
      case OutputFormat::kText:
        done.output = text_block(file);
        break;
      case OutputFormat::kJson:
        done.output = json_line(file);
        break;
      case OutputFormat::kCsv:
        done.output = csv_row(file);
        break;
    }
  }
  file.report.payload.reset();
  done.mtime_seconds = mtime_seconds(file);
  done.report = std::move(file.report);
  return done;
}

}  // namespace

std::optional<int64_t> parse_utc_time(const std::string& text) {
  bool date_only = text.size() == 10;
  bool date_time =
      text.size() == 20 && text[10] == 'T' && text[13] == ':' && text[16] == ':' && text[19] == 'Z';
  if ((!date_only && !date_time) || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&text](size_t at, size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (size_t n = at; n < at + count; ++n) {
      if (text[n] < '0' || text[n] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[n] - '0');
    }
    return value;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31)
    return std::nullopt;
  int64_t days = days_from_civil(*year, *month, *day);
  int64_t check_year;
  unsigned check_month, check_day;
  civil_from_days(days, check_year, check_month, check_day);
  if (check_month != *month || check_day != *day) return std::nullopt;
  int64_t seconds = days * 86'400;
  if (date_time) {
    auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59)
      return std::nullopt;
    seconds += *hour * 3600 + *minute * 60 + *second;
  }
  return seconds;
}

bool passes_filters(const InspectOptions& options, const RecordReport& report) {
  if (options.since || options.until) {
    if (!report.utc_seconds) return false;
    if (options.since && *report.utc_seconds < *options.since) return false;
    if (options.until && *report.utc_seconds > *options.until) return false;
  }
  if (!options.codes.empty()) {
    bool any = std::any_of(
        report.findings.begin(), report.findings.end(), [&options](const Finding& finding) {
          return std::find(options.codes.begin(), options.codes.end(), finding.code) !=
                 options.codes.end();
        });
    if (!any) return false;
  }
  if (!options.ids.empty()) {
    if (!report.id ||
        std::find(options.ids.begin(), options.ids.end(), *report.id) == options.ids.end())
      return false;
  }
  return true;
}

int worse_status(int a, int b) {
  auto rank = [](int status) {
    return status == kExitUnreadable ? 2 : status == kExitFindings ? 1 : 0;
  };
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
        if (!done.selected) {
          update_progress(progress, i + 1);
          return static_cast<bool>(out);
        }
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
      out << summary_json(summary).dump(-1, ' ', false,
                                        nlohmann::ordered_json::error_handler_t::replace)
          << '\n';
    } else {
      if (!first_block) out << '\n';
      out << summary_text(summary);
    }
  }
  out.flush();
  return status;
}

}  // namespace ktq
