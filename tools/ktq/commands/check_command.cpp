#include "check_command.h"
#include "command.h"
#include "input_options.h"
#include <iostream>
#include <memory>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "civil_time.h"

#include "byte_budget.h"
#include "checks_ahead.h"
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

// A record checked ahead of its turn: the worker that checked it put it in
// a chunk with the others it checked at the same time.
struct RecordAhead {
  std::shared_ptr<const InspectedChunk> checked;
  size_t index = 0;     // in checked->records
  size_t reserved = 0;  // bytes of the budget that it holds
};

using Ahead = ChecksAhead<RecordAhead>;

// A job of a chunk whose file was offered ahead, and what was claimed for it.
struct JobAhead {
  size_t job = 0;
  Ahead::Claim claim;
};

// A worker's own: its way into the folders, and its part of the summary.
struct InspectContext {
  explicit InspectContext(const ReleasableList<InputFolder>& folders) : cursor(folders) {}
  FolderCursor cursor;
  RecordSummary summary;
  // The files it is checking ahead of their turn, and their results.
  std::vector<AheadFile> taken_ahead;
  std::vector<std::pair<size_t, std::optional<RecordAhead>>> results_ahead;
  // What was claimed for the jobs of its chunk that ends at claimed_end, by
  // job: kept when the chunk stops short, for the rest of its jobs.
  std::vector<JobAhead> claimed;
  size_t claimed_end = 0;
  std::vector<Ahead::Claim> claims;
};

// Claims at once what was checked ahead for the jobs [begin, end), unless
// they are the rest of the chunk claimed for last.
void claim_chunk(InspectContext& context, const ReleasableList<RecordInput>& files, size_t begin,
                 size_t end, Ahead& ahead, ByteBudget& budget) {
  std::vector<JobAhead>& claimed = context.claimed;
  if (context.claimed_end == end && !claimed.empty()) return;
  for (JobAhead& left : claimed) {
    if (left.claim.result) budget.release(left.claim.result->reserved);
  }
  claimed.clear();
  context.claimed_end = end;
  std::vector<Ahead::Claim>& claims = context.claims;
  claims.clear();
  for (size_t i = begin; i < end; ++i) {
    if (files[i].ahead == kNotAhead) continue;
    claimed.push_back(JobAhead{i, {}});
    claims.emplace_back().ahead = files[i].ahead;
  }
  if (claims.empty()) return;
  ahead.claim_ready(claims);
  for (size_t n = 0; n < claims.size(); ++n) claimed[n].claim = std::move(claims[n]);
}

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

// Appends a record checked ahead of its turn.
void append_checked(InspectedChunk& chunk, RecordAhead& early) {
  const InspectedChunk& checked = *early.checked;
  InspectedChunk::Record done = checked.records[early.index];
  size_t output_from = early.index == 0 ? 0 : checked.records[early.index - 1].output_end;
  size_t errors_from = early.index == 0 ? 0 : checked.records[early.index - 1].errors_end;
  chunk.output.append(checked.output, output_from, done.output_end - output_from);
  chunk.errors.append(checked.errors, errors_from, done.errors_end - errors_from);
  done.output_end = chunk.output.size();
  done.errors_end = chunk.errors.size();
  chunk.records.push_back(done);
  chunk.reserved += std::exchange(early.reserved, 0);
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
  // Records checked ahead while a large folder is listed: enough to keep
  // the workers busy through the listing; their bytes are in the budget.
  constexpr size_t kMostAhead = 65536;
  // A job no worker's read waits for: one checked ahead never waits for room.
  constexpr size_t kNoJob = SIZE_MAX;
  Ahead ahead(kMostAhead);
  if (options.threads > 1) walk.offer_ahead(&ahead);
  run_fed_in_order<InspectedChunk>(
      options.threads, [&] { return walk.feed(); }, [&] { return InspectContext(inputs.folders); },
      [&](InspectContext& context, size_t begin, size_t end, InspectedChunk& chunk) {
        clear_chunk(chunk);
        claim_chunk(context, inputs.files, begin, end, ahead, budget);
        size_t next_claimed = 0;
        for (size_t i = begin; i < end; ++i) {
          std::vector<JobAhead>& claimed = context.claimed;
          while (next_claimed < claimed.size() && claimed[next_claimed].job < i) ++next_claimed;
          if (next_claimed < claimed.size() && claimed[next_claimed].job == i) {
            Ahead::Claim& claim = claimed[next_claimed].claim;
            if (claim.checking) {
              claim.checking = false;
              if (std::optional<RecordAhead> early = ahead.claim(claim.ahead)) {
                append_checked(chunk, *early);
                continue;
              }
            } else if (claim.result) {
              append_checked(chunk, *claim.result);
              claim.result.reset();
              continue;
            }
          }
          BudgetedRead admission(budget, i, i == begin, chunk.reserved);
          if (!inspect_one(inputs.files[i], admission, context, options, chunk)) return i;
        }
        return end;
      },
      [&](size_t begin, size_t end, InspectedChunk& chunk) {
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
        // Their output taken, the walk may let go of these inputs.
        walk.release_before(end);
        // Output that cannot be written ends the run: the caller reports it.
        return static_cast<bool>(out);
      },
      [&] { out.flush(); },
      [&](InspectContext& context) {
        merge_summary(summary, context.summary);
        // Claimed for jobs that a run which stopped early never reached.
        for (JobAhead& left : context.claimed) {
          if (left.claim.result) budget.release(left.claim.result->reserved);
        }
      },
      &budget,
      [&](InspectContext& context) {
        // Few enough that a claim seldom waits long for one being checked.
        constexpr size_t kTakenAhead = 16;
        std::vector<AheadFile>& taken = context.taken_ahead;
        ahead.take(kTakenAhead, taken);
        if (taken.empty()) return false;
        auto checked = std::make_shared<InspectedChunk>();
        for (const AheadFile& file : taken) {
          size_t reserved = 0;
          BudgetedRead admission(budget, kNoJob, false, reserved);
          if (inspect_one(ahead_input(file), admission, context, options, *checked)) {
            context.results_ahead.emplace_back(
                file.ahead, RecordAhead{checked, checked->records.size() - 1, reserved});
          } else {
            context.results_ahead.emplace_back(file.ahead, std::nullopt);
          }
        }
        ahead.finish(context.results_ahead);
        return true;
      });
  walk.offer_ahead(nullptr);
  ahead.drain([&budget](RecordAhead& early) { budget.release(early.reserved); });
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

namespace {

constexpr const char* kInspectFooterStart = R"(
Checks that each record is well-formed XML with the exact header, SUM and
footer, that the SUM is the MD5 of the body, and that the body holds Version,
OSVersion, Date, Locale, ID and Encrypted in that order; decodes every field
and deciphers the payload with the record's own Date text. Records are checked
as the walk finds them, on --jobs threads (default: every core); the output
keeps the input order and is written out whenever the run waits for more.
On a terminal a run that takes over a second shows a progress line on stderr
(records done, of how many found so far, rate); never in a pipe or with
--quiet.
)";

constexpr const char* kInspectFooterOutput = R"(
Text output: a block per record on stdout, "PATH: ok" or "PATH: FAILED" with
one "  error [CODE] message" line per finding. An input that cannot be read is
reported on stderr as "ktq: CODE: message" instead. --json and --csv report
it in their stream like a record, with ok false (on stderr with --summary-only).
In text output and on stderr nothing reaches the terminal raw: file names show
control bytes, DEL and bytes that are not UTF-8 as \n, \t or \xNN, C1 controls,
bidirectional formatting characters and line separators as \uNNNN, and a
backslash as \\; quoted values (version, date, id, payload) use JSON's escapes
and \uNNNN for DEL, C1 and bidirectional controls too. Messages name files the
same way in every format; the file field of JSON and CSV is the path as is.

--json prints JSON Lines, one object per record:
  file                string   the path as given or found
  file_bytes          string   the path's bytes in base64 when it is not UTF-8 (file
                               then holds U+FFFD for them), else null
  size                int      file size in bytes (null when it could not be examined)
  mtime               string   the file's modification time, real UTC, YYYY-MM-DDTHH:MM:SSZ
  ok                  bool     true when there are no findings
  findings            [object] {code, message} per finding, empty when ok
  sum, computed_sum   string   SUM of the header; MD5 of the body found
  version             string   Version content, "3.2"
  os                  object   {major, minor, build, service_pack "d.e",
                               architecture, architecture_name}
  date                string   Date content, YYYY-MM-DDTHH:MM:SS+HH:MM
  date_at_offset_utc  string   the Date less its offset, YYYY-MM-DDTHH:MM:SSZ; the
                               offset is the zone's base offset, so this equals
                               UTC when no daylight time was in force and is an
                               hour late when it was (see mtime)
  utc_offset_minutes  int      offset of Date (the zone's base offset, daylight
                               time left out), positive east of UTC
  locale              object   {lcid, name (ICU, e.g. "en_US", or null)}
  id                  string   ID content; id_cut is true when it had no end tag
                               or was cut to its start (long_id)
  cipher              string   "R" (RC4) or "X" (XOR mask)
  payload             string   deciphered text when it is UTF-8
  payload_utf8        bool     whether the deciphered bytes are UTF-8
  payload_hex         string   deciphered bytes in hex when they are not UTF-8
A field that could not be found or decoded is null. Bytes that are not UTF-8
are replaced by U+FFFD; a path that holds any is also given exactly, in
base64, as file_bytes (CSV too), so that it can be fed back.

--csv prints this header, then one row per record (RFC 4180 quoting, LF line
ends, empty for a missing field, codes space-separated, booleans true/false):
  )";

constexpr const char* kInspectFilters = R"(
Filters: --since and --until TIME (YYYY-MM-DD for midnight, or
YYYY-MM-DDTHH:MM:SSZ; both bounds included) compare the Date less its offset
(date_at_offset_utc; a record without a Date never passes), --code CODE keeps
records with a finding of one of the codes given, --id ID those whose ID is
one of those given. A record is reported, and counted in the summary and the
exit status, when it passes every filter given; an input that cannot be read
is always reported.
)";

constexpr const char* kInspectFooterSummary = R"(
--summary prints totals after the records, --summary-only instead of them:
inputs, ok, failed, unreadable; records by finding code; counts by Version, by
OS version (major.minor.build) and architecture, by locale (LCID and name), by
cipher; the range of the dates at their offset as UTC and the range of the
files' modification times (real UTC). As text, or with --json as one last line
{"summary": {inputs, ok, failed, unreadable, records_by_code {CODE: n},
versions [{version, count}], os [{version, architecture, architecture_name,
count}], locales [{lcid, name, count}], ciphers [{cipher, count}],
date_at_offset_utc_first, date_at_offset_utc_last, mtime_first, mtime_last}}.
)";

constexpr const char* kInspectExamples = R"(
Examples:
  ktq inspect /var/lib/KestrinZentor
  ktq inspect --summary-only /srv/gathered
  ktq inspect --json --errors-only /srv/gathered | jq -r .file
  find /srv/gathered -name '*.KTQ' -print0 | ktq inspect -0 --csv - > records.csv)";

std::string finding_code_list() {
  std::string text = "\nFinding codes (stable; the message beside each may change):\n";
  for (size_t n = 0; n < ktq::kFindingCodeCount; ++n) {
    const ktq::FindingCode& code = ktq::kFindingCodes[n];
    std::string name(code.code);
    text += "  " + name + std::string(name.size() < 22 ? 22 - name.size() : 1, ' ') +
            std::string(code.meaning) + (code.input ? " (input: exit 3)" : "") + "\n";
  }
  return text;
}

}  // namespace

CommandDefinition inspect_command() {
  struct Args {
    InputOptions inputs;
    InspectOptions options;
    TimeBounds bounds;
    bool json = false, csv = false, allow_empty = false;
  };
  auto args = std::make_shared<Args>();
  args->options.threads = default_thread_count();
  InspectOptions& options = args->options;
  std::vector<std::string> known_codes;
  for (size_t n = 0; n < kFindingCodeCount; ++n) known_codes.emplace_back(kFindingCodes[n].code);
  CommandDefinition definition{"inspect", "Check and decode record files and directories of them",
                               std::string(kInspectFooterStart) + kInputsHelp + "\n" +
                                   kInspectFooterOutput + kCsvHeader + kInspectFilters +
                                   kInspectFooterSummary + finding_code_list() + kExitStatusHelp +
                                   "\n" + kInspectExamples};
  definition.options = {
      option("PATH", args->inputs.paths,
             "record files, directories, or - for a list on standard input", "", Completion::kFile),
      flag("--json", args->json, "JSON Lines: one object per record"),
      flag("--csv", args->csv, "CSV: a fixed header, one row per record"),
      flag("--errors-only", options.errors_only, "only records with findings"),
      flag("-l,--files-with-findings", options.files_with_findings,
           "only the paths of records with findings, one a line (escaped); with -0 raw, each "
           "ended by NUL"),
  };
  for (OptionDefinition& bound : time_bound_options(
           args->bounds, "only records whose Date less its offset is at or after TIME",
           "only records whose Date less its offset is at or before TIME"))
    definition.options.push_back(std::move(bound));
  OptionDefinition code =
      option("--code", options.codes, "only records with a finding of CODE (repeatable)", "CODE",
             Completion::kWords, [known_codes](CLI::Option& codes) {
               codes.allow_extra_args(false)->check(CLI::IsMember(known_codes));
             });
  code.words = known_codes;
  definition.options.push_back(code);
  definition.options.push_back(
      option("--id", options.ids, "only records whose ID is ID (repeatable)", "ID",
             Completion::kNone, [](CLI::Option& ids) { ids.allow_extra_args(false); }));
  definition.options.push_back(flag("--summary", options.summary, "totals after the records"));
  definition.options.push_back(
      flag("--summary-only", options.summary_only, "totals instead of the records"));
  for (OptionDefinition& input : input_options(args->inputs, options.threads, options.quiet,
                                               args->allow_empty, options.memory_budget))
    definition.options.push_back(std::move(input));
  definition.relate = [](CLI::App& app) {
    CLI::Option* json = app.get_option("--json");
    CLI::Option* files = app.get_option("--files-with-findings");
    CLI::Option* summary = app.get_option("--summary");
    CLI::Option* summary_only = app.get_option("--summary-only");
    app.get_option("--csv")->excludes(json);
    files->excludes(json);
    summary_only->excludes(summary);
    files->excludes(summary)->excludes(summary_only);
  };
  definition.run = [args] {
    InspectOptions& options = args->options;
    if (inputs_missing(args->inputs, "inspect", "", std::cerr)) return int{kExitUsage};
    // Inputs are checked as the walk finds them. A cron job whose folder is
    // empty or mistyped must not look like a clean run: the run refuses
    // inputs that name no record unless allowed.
    InputWalk walk(args->inputs, std::cin);
    options.allow_empty = args->allow_empty;
    options.null_output = args->inputs.null_separated;
    if (!read_time_bounds(args->bounds, "inspect", options.since, options.until, std::cerr))
      return int{kExitUsage};
    if (args->csv && options.files_with_findings) {
      std::cerr << "ktq: --csv cannot be combined with --files-with-findings; see ktq inspect "
                   "--help\n";
      return int{kExitUsage};
    }
    options.format = args->json  ? OutputFormat::kJson
                     : args->csv ? OutputFormat::kCsv
                                 : OutputFormat::kText;
    if (args->csv && (options.summary || options.summary_only)) {
      std::cerr << "ktq: --csv cannot be combined with --summary or --summary-only; see ktq "
                   "inspect --help\n";
      return int{kExitUsage};
    }
    return inspect_inputs(walk, options, std::cout, std::cerr);
  };
  return definition;
}

}  // namespace ktq
