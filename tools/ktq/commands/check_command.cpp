#include "check_command.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "civil_time.h"

#include "byte_budget.h"
#include "ordered_work.h"
#include "progress_line.h"
#include "record_report.h"
#include "record_summary.h"
#include "terminal_text.h"

namespace ktq {
namespace {

// What a worker hands back for a run of records: their output and lines
// for standard error one after another, and where each record's end.
struct InspectedChunk {
  struct Record {
    size_t output_end = 0;
    size_t errors_end = 0;
    bool selected = true;  // passed the filters
    bool ok = true;
    bool input_failed = false;
  };
  std::string output;
  std::string errors;  // for standard error, for inputs that could not be read
  std::vector<Record> records;
  size_t reserved = 0;  // bytes of the budget that its records hold
};

// A worker's own: its way into the folders, and its part of the summary.
struct InspectContext {
  explicit InspectContext(const GrowingList<InputFolder>& folders) : cursor(folders) {}
  FolderCursor cursor;
  RecordSummary summary;
};

void add_error_lines(std::string& errors, const RecordReport& report) {
  for (const Finding& finding : report.findings) {
    errors += "ktq: ";
    errors += finding.code;
    errors += ": ";
    errors += terminal_safe(finding.message);
    errors += '\n';
  }
}

// Checks one input into the chunk; false, adding nothing, when the budget
// has no room for it now.
bool inspect_one(const RecordInput& input, BudgetedRead& admission, InspectContext& context,
                 const InspectOptions& options, InspectedChunk& chunk) {
  CheckedFile file = check_record_file(input, context.cursor, &admission);
  if (admission.deferred) return false;
  size_t had = chunk.output.size() + chunk.errors.size();
  InspectedChunk::Record done;
  const RecordReport& report = file.report;
  done.ok = report.ok();
  done.input_failed = report.input_failed();
  if (!done.input_failed && !passes_filters(options, report)) {
    done.selected = false;
  } else if (options.files_with_findings) {
    // Paths alone, for xargs and the like: raw and NUL-ended with -0,
    // otherwise escaped as every name in text output is.
    if (!report.ok()) {
      if (options.null_output)
        (chunk.output += file.path) += '\0';
      else
        (chunk.output += terminal_name(file.path)) += '\n';
    }
    if (done.input_failed) add_error_lines(chunk.errors, report);
  } else {
    bool shown = !options.summary_only && (!options.errors_only || !report.ok());
    bool in_stream = shown && options.format != OutputFormat::kText;
    if (done.input_failed && !in_stream) {
      // Text output keeps to records, and a summary alone names no file:
      // what could not be read goes to stderr.
      add_error_lines(chunk.errors, report);
    } else if (shown) {
      switch (options.format) {
        // Written into the run's output in place, or moved into it: a
        // record's output may be hundreds of MiB, and is not held twice.
        case OutputFormat::kText:
          append_text_block(chunk.output, file);
          break;
        case OutputFormat::kJson:
          append_json_line(chunk.output, file);
          break;
        case OutputFormat::kCsv:
          if (chunk.output.empty())
            chunk.output = csv_row(file);
          else
            chunk.output += csv_row(file);
          break;
      }
    }
  }
  if (done.selected && (options.summary || options.summary_only))
    add_to_summary(context.summary, report, mtime_seconds(file));
  done.output_end = chunk.output.size();
  done.errors_end = chunk.errors.size();
  chunk.records.push_back(done);
  // What it holds now is its output; its bytes and report go with `file`.
  admission.done(done.output_end + done.errors_end - had);
  return true;
}

// Empties a chunk for the next run of records, giving back the room of one
// that held a large record.
void clear_chunk(InspectedChunk& chunk) {
  constexpr size_t kKeptRoom = size_t{1} << 20;
  for (std::string* text : {&chunk.output, &chunk.errors}) {
    if (text->capacity() > kKeptRoom)
      std::string().swap(*text);
    else
      text->clear();
  }
  chunk.records.clear();
}

}  // namespace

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


int inspect_inputs(InputWalk& walk, const InspectOptions& options, std::ostream& out,
                   std::ostream& err) {
  int status = kExitOk;
  RecordSummary summary;
  ProgressLine progress = start_progress(0, options.quiet, &out);
  bool first_block = true;
  // The CSV header waits for the first record, or for the end of an empty
  // run that is accepted: a refused empty run prints nothing.
  bool header_due = options.format == OutputFormat::kCsv && !options.summary_only;
  RecordInputs& inputs = walk.inputs();
  ByteBudget budget(options.memory_budget);
  run_fed_in_order<InspectedChunk>(
      options.threads, [&] { return walk.feed(); }, [&] { return InspectContext(inputs.folders); },
      [&](InspectContext& context, size_t begin, size_t end, InspectedChunk& chunk) {
        clear_chunk(chunk);
        for (size_t i = begin; i < end; ++i) {
          BudgetedRead admission(budget, i, i == begin, chunk.reserved);
          if (!inspect_one(inputs.files[i], admission, context, options, chunk)) return i;
        }
        return end;
      },
      [&](size_t begin, size_t, InspectedChunk& chunk) {
        if (header_due) out << kCsvHeader;
        header_due = false;
        progress.total = walk.found();
        progress.total_final = walk.finished();
        size_t output_at = 0, errors_at = 0;
        for (size_t n = 0; n < chunk.records.size(); ++n) {
          const InspectedChunk::Record& done = chunk.records[n];
          if (done.selected && !done.ok)
            status = worse_status(status, done.input_failed ? kExitUnreadable : kExitFindings);
          if (done.errors_end > errors_at) {
            finish_progress(progress);
            out.flush();
            err.write(chunk.errors.data() + errors_at,
                      static_cast<std::streamsize>(done.errors_end - errors_at));
            err.flush();
            errors_at = done.errors_end;
          }
          if (done.output_end > output_at) {
            before_output(progress);
            // Text blocks are set apart by an empty line.
            if (options.format == OutputFormat::kText && !first_block &&
                !options.files_with_findings)
              out << '\n';
            out.write(chunk.output.data() + output_at,
                      static_cast<std::streamsize>(done.output_end - output_at));
            output_at = done.output_end;
            first_block = false;
          }
          update_progress(progress, begin + n + 1);
        }
        budget.release(chunk.reserved);
        // Output that cannot be written ends the run: the caller reports it.
        return static_cast<bool>(out);
      },
      [&] { out.flush(); },
      [&](InspectContext& context) { merge_summary(summary, context.summary); }, &budget);
  finish_progress(progress);
  if (inputs.files.empty() && !options.allow_empty) {
    err << no_inputs_message("inspect");
    return kExitUsage;
  }
  if (header_due && out) out << kCsvHeader;
  if (out && (options.summary || options.summary_only)) {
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
