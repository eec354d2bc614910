// ktq: writes survey records through the port's library, checks and decodes
// them, loads them into a database, and edits the settings the library reads.
#include <CLI/CLI.hpp>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <tuple>

#include "check_command.h"
#include "checked_output.h"
#include "collect_command.h"
#include "ordered_work.h"
#include "record_inputs.h"
#include "record_reader.h"
#include "record_report.h"
#include "report_command.h"
#include "settings_command.h"
#include "terminal_text.h"
#include "write_command.h"

#include "zentor/appinfo.h"

namespace {

constexpr const char* kExitStatus = R"(
Exit status:
  0  every record checked out (inspect), every readable record was stored
     (collect: records with findings are stored and counted), or the command
     did what it was asked
  1  some record failed its checks (inspect, or collect --strict), no record
     was written (write), or the settings could not be changed
  2  usage error: unknown subcommand or option, bad argument, inputs that
     name no record file at all (inspect, collect) without --allow-empty, or
     (report) a --site that names no site of the database
  3  some input could not be read: a missing, unreadable or non-regular file,
     a directory that cannot be opened, searched or listed, a symbolic link
     in a list (without --follow), an unreadable list of paths, or (collect)
     a database that cannot be opened or written or is not collect's, or
     (report) a page that cannot be written; or standard output or standard
     error could not be written; 3 wins over 1)";

constexpr const char* kMainFooter = R"(
Everything lives under $ZENTOR_ROOT (default /): settings in
etc/Kestrin/Zentor/<ValueName>, records in var/lib/KestrinZentor/<name>.KTQ.
Usage errors are one line on stderr starting "ktq:" that names the help to
read. Run "ktq COMMAND --help" or "ktq help COMMAND" for each command.

Example:
  ZENTOR_ROOT=/tmp/zroot ktq write app.txt "hello" && ktq inspect /tmp/zroot/var/lib/KestrinZentor)";

constexpr const char* kWriteFooter = R"(
Calls WriteAppInfoW (NAME and TEXT converted from UTF-8 to UTF-16), or with
--ansi WriteAppInfoA with the bytes as given, and prints the record's path.
When the library writes no record, says why when it can tell: the install-date
window, the system's version cut-off, a refused name, or the data folder.

Exit status: 0 written, 1 no record written, 2 NAME or TEXT is not UTF-8.

Example:
  ktq write survey.txt "Grüße"   prints <root>/var/lib/KestrinZentor/survey.KTQ)";

constexpr const char* kInputs = R"(
Inputs: each PATH is a record file (any name) or a directory, walked
recursively for files ending in .KTQ in any letter case (a directory's files
in name order, then its subdirectories in name order). "-" reads a list of
paths from standard input and --files-from FILE from FILE ("-" for standard
input): one path per line (a CR before the LF is dropped, empty lines are
skipped), or separated by NUL bytes with -0, so that no argument limit
applies; --files-from comes after the PATHs.

Links: a PATH on the command line is followed wherever its links lead.
Inside a walk symbolic links are skipped, and each folder and file is opened
relative to its parent's descriptor with O_NOFOLLOW: one swapped for a link
after it was found is refused (symbolic_link), and a folder opened again
must be the one found before. A path in a list is refused (symbolic_link)
when it is or passes through a symbolic link, and is not opened when it
names no regular file or directory; with --follow, paths in a list are
taken as command-line PATHs are. Depth does not matter. A folder that cannot
be opened, searched or listed, or an entry whose type cannot be told, is
reported as unreadable (exit 3): nothing is skipped unseen.)";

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

constexpr const char* kCollectFooter = R"(
Loads every record the inputs name into the database DB: an SQLite file
(created when missing), or a PostgreSQL server given as a postgresql:// URI or
a libpq keyword string ("host=db.example dbname=fleet user=ktq"). One row per
site (--site, by default the host name) and file in the table records, with
every decoded field, the finding codes, and the file's absolute path, size and
modification time; each finding as a row of the table findings. Records with
findings are loaded too; inputs that cannot be read are reported on stderr and
left out. A file whose path, size, modification time and content match its
row is left alone, so a second run over the same files adds nothing; a changed
file replaces its row and findings. Rows are committed in transactions of
--transaction-size records (a record's row and its findings always together):
a run that is killed loses at most the open transaction, the database stays
consistent, and running the same command again completes it. Rows of files
that have since gone are kept; --prune removes this site's rows under the
directories given (not when some input could not be read). Each row records
first_seen and last_seen (UTC start of the runs), and each run adds a row to
the table collect_runs with its counts. Prints the counts of added, replaced
and unchanged records as committed (not with --quiet; with --json as one
object {database, added, replaced, unchanged, with_findings, unreadable,
pruned, rolled_back, status}); after a failed write the rolled-back
transaction is not counted. The exit status is 0 when every readable record
was stored, damaged ones included (--strict: 1 when any has findings), and 3
when an input could not be read or the database could not be reached or
written.

A server is reached through libpq, which also reads PGHOST, PGDATABASE, PGUSER
and the like. The password comes from PGPASSWORD or the password file
(~/.pgpass, PGPASSFILE) only: a DB that holds one (password= or
sslpassword=, as libpq reads DB) is refused, since any user can read a
command line. Several collectors may load into one server at
once, one per site; collectors of the same site take turns per transaction.
A lost connection or a server restart ends the run with status 3 and the
open transaction rolled back; running it again completes the load.

Only its own database: an SQLite database collect made carries SQLite's
application_id 1263817009 ("KTQ1") and its schema version in user_version,
3; a database of version 1 or 2 is migrated on the first run, every row kept
(with this run's site), and a newer version is refused. Any other database
that is not empty is refused before anything in it changes, whatever its
tables are called. A database of an earlier ktq (no application_id) is taken
when its schema is exactly collect's, and is marked on that run. On a server
the version is the row of the table schema_version; tables of another
program of the same names are refused.

Schema: see the README's ktq part (/usr/share/doc/ktq/README.md.gz in the ktq
package), or "sqlite3 DB .schema", or "psql DB -c '\d records'".

Examples:
  ktq collect fleet.db /srv/gathered
  PGPASSFILE=/etc/ktq/pgpass ktq collect --site lyon postgresql://ktq@db.example/fleet /srv/gathered
  sqlite3 fleet.db "SELECT os_major||'.'||os_minor||'.'||os_build, count(*) FROM records GROUP BY 1"
  sqlite3 fleet.db "SELECT code, count(*) FROM findings GROUP BY code")";

constexpr const char* kReportFooter = R"(
Writes one HTML page of what the database DB holds, as ktq collect filled it
(an SQLite file, opened read-only, or a PostgreSQL server given as for
collect: a postgresql:// or postgres:// URI or a libpq keyword string such as
"host=... dbname=...", read in one read-only transaction; a file whose name
starts like one is named ./NAME): totals, records per day
(a bar chart), records per OS version and architecture, per locale and per
cipher, records per finding code, the oldest and newest record of each site,
and the newest 50 damaged files (records with findings). Dates are the files'
modification times, in real UTC, not the records' own Date; a range of more
than 400 days is charted by month. The page says when it was made and from
which database (a server by its host, port, database and user alone).

The page is self-contained: its charts are inline SVG drawn by ktq, it holds
no script, loads no font, image or style from anywhere and opens from disk
without a network. Every text from a record (paths, IDs, survey texts, site
names, messages) is escaped for HTML, with the characters that would act on
a terminal written as ktq's text output writes them; at most 1,024 characters
of a path and 160 of any other text are shown, a cut one ended by "...", and
long unbroken texts wrap. The numbers carry
stable ids and data- attributes for scripts: #records-total, #records-ok,
#records-damaged, #findings-total, #sites-total; a bar per day has
data-day (data-month), data-count and data-damaged; each bar of the other
charts data-key (data-others when the rest are summed) and data-count.

Filters: --since and --until TIME (YYYY-MM-DD for midnight, or
YYYY-MM-DDTHH:MM:SSZ; both bounds included) compare the file's modification
time; --site NAME (repeatable) keeps the records of those sites (--site ''
those without one). A database with no site column is one site, named by
this machine's host name; a --site that names no site of the database is a
usage error.

-o FILE is written beside FILE and renamed over it, so that a run that fails
leaves no part of a page and any earlier page as it was (FILE may not be the
database itself); a page replaced keeps the earlier one's mode (a 0600 page
stays 0600), and a new one is made under the umask. As a shell's ">" would,
a symbolic link FILE is followed (the file it leads to is replaced, the link
stays; a link to nothing is refused), and a FIFO, a terminal or /dev/null is
written into; any other FILE that is not a regular file (a socket, another
device) is refused. The path of the page is printed on stdout. -o - writes
the page to standard output. Exit status: 0 written, 2 usage error, 3 the database
cannot be opened or read (or is not collect's), or the page cannot be
written.

Examples:
  ktq report fleet.db -o fleet.html
  ktq report fleet.db --since 2025-01-01 --site berlin -o - | gzip > berlin.html.gz)";

constexpr const char* kSettingsFooter = R"(
Each value is a file in <root>/etc/Kestrin/Zentor holding the raw bytes the
registry would return: dword 4 bytes and qword 8 bytes little-endian, sz
UTF-16LE with a 2-byte terminator, binary as given. "show" ends with whether
the library would write a record now, and why not.

Examples:
  ktq settings set InstallDate 2025-01-31
  ktq settings show)";

constexpr const char* kSetFooter = R"(
NAME is one of the values the library reads, InstallDate, UnsupportMajor,
UnsupportMinor and guid, in any letter case (as the registry matches them);
it is stored under that spelling, and any other name is refused. The value
file (and any folder set creates) is readable by all, mode 0644 (0755),
whatever the umask: every caller of the library reads it.

Default types: InstallDate qword, UnsupportMajor and UnsupportMinor dword,
guid sz. Numbers are decimal or 0x hex; a qword also
takes "now", YYYY-MM-DD (UTC midnight) or YYYY-MM-DDTHH:MM:SSZ and stores the
file-time count (100 ns units since 1601-01-01 UTC); binary takes hex digits.

Examples:
  ktq settings set InstallDate now
  ktq settings set guid {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
  ktq settings set UnsupportMajor 6)";

std::filesystem::path zentor_root() {
  const char* root = std::getenv("ZENTOR_ROOT");
  return root != nullptr && *root != '\0' ? root : "/";
}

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

// The port's library as loaded, and its version from the file's name.
std::string library_version() {
  std::string text = "libzentor-appinfo " ZENTOR_VERSION;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&WriteAppInfoW), &info) != 0 && info.dli_fname != nullptr) {
    std::error_code failure;
    std::filesystem::path file = std::filesystem::canonical(info.dli_fname, failure);
    std::string name = failure ? std::string(info.dli_fname) : file.string();
    size_t so = name.rfind(".so.");
    std::string loaded = so == std::string::npos ? "" : name.substr(so + 4);
    text = "libzentor-appinfo " + (loaded.empty() ? std::string(ZENTOR_VERSION) : loaded) + " (" +
           name + ")";
  }
  return text;
}

// Edits (insertions, deletions, substitutions) between two words, for the
// suggestion after a mistyped subcommand or option.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean X?)" for the nearest candidate within two edits, or nothing.
std::string suggestion(const std::string& typed, const std::vector<std::string>& candidates) {
  std::string best;
  size_t best_distance = 3;
  for (const std::string& candidate : candidates) {
    size_t distance = edit_distance(typed, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best.empty() ? std::string() : " (did you mean " + best + "?)";
}

// Whether collect's DB argument names what PATH names instead: a folder, or
// a record file by its extension (given first, with no PATH after it).
bool names_record_input(const std::string& database) {
  std::error_code failure;
  if (std::filesystem::is_directory(database, failure)) return true;
  return ktq::has_record_extension(database) && std::filesystem::is_regular_file(database, failure);
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

// The deepest subcommand the command line names ("settings set" gives set),
// and its words for "see ktq WORDS --help".
CLI::App* named_command(CLI::App& app, int argc, char** argv, std::string& words) {
  CLI::App* at = &app;
  for (int n = 1; n < argc; ++n) {
    std::string word = argv[n];
    if (word.empty() || word[0] == '-') continue;
    CLI::App* next = nullptr;
    for (CLI::App* sub : at->get_subcommands({})) {
      if (sub->get_name() == word) next = sub;
    }
    if (next == nullptr) break;
    at = next;
    words += " " + word;
  }
  return at;
}

// For each option on the command line that the command does not have, the
// nearest one it has.
std::string option_suggestion(const CLI::App& command, int argc, char** argv) {
  std::vector<std::string> known;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) known.push_back("--" + name);
    for (const std::string& name : option->get_snames()) known.push_back("-" + name);
  }
  for (int n = 1; n < argc; ++n) {
    std::string word = argv[n];
    if (word.size() < 2 || word[0] != '-' || word == "--") continue;
    word = word.substr(0, word.find('='));
    if (std::find(known.begin(), known.end(), word) != known.end()) continue;
    std::string near = suggestion(word, known);
    if (!near.empty()) return near;
  }
  return {};
}

// CLI11's messages start with a capital; ktq's are lower case throughout.
// A leading placeholder in capitals (NAME, DB) stays as it is.
std::string lower_first(std::string message) {
  bool word =
      message.size() >= 2 && ((message[1] >= 'a' && message[1] <= 'z') || message[1] == ' ');
  if (word && message[0] >= 'A' && message[0] <= 'Z')
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  return message;
}

// A command line that names an unknown subcommand, found before CLI11 calls
// it an unexpected argument.
bool unknown_subcommand(CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return false;
  std::vector<std::string> names = subcommand_names(app);
  if (std::find(names.begin(), names.end(), argv[1]) != names.end()) return false;
  names.emplace_back("help");
  std::cerr << "ktq: unknown subcommand \"" << ktq::terminal_name(argv[1]) << "\""
            << ktq::terminal_safe(suggestion(argv[1], names)) << "; see ktq --help\n";
  return true;
}

void add_input_options(CLI::App* command, ktq::InputOptions& inputs, unsigned& threads, bool& quiet,
                       bool& allow_empty, size_t& memory_budget) {
  command->add_flag("--allow-empty", allow_empty, "inputs that name no record at all are no error");
  command
      ->add_option("--files-from", inputs.files_from,
                   "read a list of paths from FILE (\"-\": standard input)")
      ->type_name("FILE");
  command->add_flag("-0,--null", inputs.null_separated,
                    "lists of paths are NUL-separated, not one per line");
  command->add_flag("--follow", inputs.follow, "paths in a list may pass through symbolic links");
  command->add_option("-j,--jobs", threads, "threads that check records (default: one per core)")
      ->check(CLI::Range(1u, 1024u));
  command
      ->add_option_function<size_t>(
          "--memory", [&memory_budget](size_t mib) { memory_budget = mib << 20; },
          "MiB that the records being read and checked, and their output or rows waiting to be "
          "written, hold at most between them (default " +
              std::to_string(ktq::kDefaultMemoryBudget >> 20) +
              "; a record that needs more is still read)")
      ->type_name("MIB")
      ->check(CLI::Range(size_t{1}, size_t{1} << 20));
  command->add_flag("-q,--quiet", quiet, "no progress line (collect: and no closing counts)");
}

int run(int argc, char** argv) {
  CLI::App app{"ktq: writes, checks, decodes, collects and reports ZentorAppInfo survey records",
               "ktq"};
  app.footer(std::string(kMainFooter) + "\n" + kExitStatus);
  app.set_version_flag("-V,--version", "ktq " ZENTOR_VERSION "\n" + library_version());
  app.require_subcommand(1);

  std::string name, text;
  bool ansi = false;
  CLI::App* write =
      app.add_subcommand("write", "Write a record through the library and print its path");
  write->add_option("NAME", name, "record file name, relative to the data folder")->required();
  write->add_option("TEXT", text, "survey text to encipher into the record")->required();
  write->add_flag("--ansi", ansi, "call WriteAppInfoA with the bytes as given");
  write->footer(kWriteFooter);

  ktq::InputOptions inputs;
  ktq::InspectOptions inspect_options;
  inspect_options.threads = ktq::default_thread_count();
  bool json = false, csv = false, allow_empty = false;
  CLI::App* inspect =
      app.add_subcommand("inspect", "Check and decode record files and directories of them");
  inspect->add_option("PATH", inputs.paths,
                      "record files, directories, or - for a list on standard input");
  CLI::Option* json_flag = inspect->add_flag("--json", json, "JSON Lines: one object per record");
  inspect->add_flag("--csv", csv, "CSV: a fixed header, one row per record")->excludes(json_flag);
  inspect->add_flag("--errors-only", inspect_options.errors_only, "only records with findings");
  CLI::Option* files_flag =
      inspect->add_flag("-l,--files-with-findings", inspect_options.files_with_findings,
                        "only the paths of records with findings, one a line (escaped); with -0 "
                        "raw, each ended by NUL");
  files_flag->excludes(json_flag);
  std::string since_text, until_text;
  inspect
      ->add_option("--since", since_text,
                   "only records whose Date less its offset is at or after TIME")
      ->type_name("TIME");
  inspect
      ->add_option("--until", until_text,
                   "only records whose Date less its offset is at or before TIME")
      ->type_name("TIME");
  std::vector<std::string> known_codes;
  for (size_t n = 0; n < ktq::kFindingCodeCount; ++n)
    known_codes.emplace_back(ktq::kFindingCodes[n].code);
  inspect
      ->add_option("--code", inspect_options.codes,
                   "only records with a finding of CODE (repeatable)")
      ->type_name("CODE")
      ->allow_extra_args(false)
      ->check(CLI::IsMember(known_codes));
  inspect->add_option("--id", inspect_options.ids, "only records whose ID is ID (repeatable)")
      ->type_name("ID")
      ->allow_extra_args(false);
  CLI::Option* summary =
      inspect->add_flag("--summary", inspect_options.summary, "totals after the records");
  CLI::Option* summary_only = inspect->add_flag("--summary-only", inspect_options.summary_only,
                                                "totals instead of the records");
  summary_only->excludes(summary);
  files_flag->excludes(summary)->excludes(summary_only);
  add_input_options(inspect, inputs, inspect_options.threads, inspect_options.quiet, allow_empty,
                    inspect_options.memory_budget);
  inspect->footer(std::string(kInspectFooterStart) + kInputs + "\n" + kInspectFooterOutput +
                  ktq::kCsvHeader + kInspectFilters + kInspectFooterSummary + finding_code_list() +
                  kExitStatus + "\n" + kInspectExamples);

  ktq::CollectOptions collect_options;
  collect_options.threads = ktq::default_thread_count();
  CLI::App* collect =
      app.add_subcommand("collect", "Load records into an SQLite database or a PostgreSQL server");
  collect
      ->add_option("DB", collect_options.database,
                   "the database file, created when missing, or a postgresql:// URI or libpq "
                   "keyword string")
      ->required();
  collect->add_option("PATH", inputs.paths,
                      "record files, directories, or - for a list on standard input");
  add_input_options(collect, inputs, collect_options.threads, collect_options.quiet, allow_empty,
                    collect_options.memory_budget);
  collect
      ->add_option("--transaction-size", collect_options.records_per_transaction,
                   "records written per transaction (default 20000)")
      ->check(CLI::Range(size_t{1}, size_t{100'000'000}));
  collect
      ->add_option("--site", collect_options.site,
                   "the site these records come from, stored beside each path (default: the "
                   "host name)")
      ->check([](const std::string& site) {
        return site.empty() ? std::string("the site must not be empty") : std::string();
      });
  collect->add_flag("--prune", collect_options.prune,
                    "remove the rows of files under the directories given that are gone");
  collect->add_flag("--strict", collect_options.strict,
                    "records with findings make the exit status 1");
  collect->add_flag("--json", collect_options.json,
                    "the closing counts as one JSON object on stdout (also with --quiet)");
  collect->footer(std::string(kInputs) + "\n" + kCollectFooter + "\n" + kExitStatus);

  ktq::ReportOptions report_options;
  report_options.version = ZENTOR_VERSION;
  std::string report_since, report_until;
  CLI::App* report =
      app.add_subcommand("report", "Write an HTML page of the records in a database");
  report
      ->add_option("DB", report_options.database,
                   "the database file or PostgreSQL server that collect filled")
      ->required();
  report
      ->add_option("-o,--output", report_options.output, "the page's file (\"-\": standard output)")
      ->type_name("FILE")
      ->required();
  report
      ->add_option("--since", report_since, "only records whose file was modified at or after TIME")
      ->type_name("TIME");
  report
      ->add_option("--until", report_until,
                   "only records whose file was modified at or before TIME")
      ->type_name("TIME");
  report
      ->add_option("--site", report_options.filters.sites, "only records of site NAME (repeatable)")
      ->type_name("NAME")
      ->allow_extra_args(false);
  report->footer(kReportFooter);

  CLI::App* settings =
      app.add_subcommand("settings", "Show or change the settings values the library reads");
  settings->require_subcommand(1);
  settings->footer(kSettingsFooter);
  CLI::App* show = settings->add_subcommand(
      "show", "List every value with its meaning, and whether collection is allowed now");
  show->footer("\nExample:\n  ZENTOR_ROOT=/tmp/zroot ktq settings show");
  std::string value_name, value, type;
  CLI::App* set =
      settings->add_subcommand("set", "Store one value, creating the settings folder as needed");
  set->add_option("NAME", value_name, "value name, e.g. InstallDate, UnsupportMajor, guid")
      ->required();
  set->add_option("VALUE", value, "the value, read according to its type")->required();
  set->add_option("--type", type, "dword, qword, sz or binary")
      ->check(CLI::IsMember({"dword", "qword", "sz", "binary"}));
  set->footer(kSetFooter);
  CLI::App* unset = settings->add_subcommand("unset", "Remove one value");
  unset->add_option("NAME", value_name, "value name")->required();
  unset->footer("\nExample:\n  ktq settings unset UnsupportMajor");

  // "ktq help [COMMAND...]" is "ktq [COMMAND...] --help".
  std::vector<char*> arguments(argv, argv + argc);
  static char help_flag[] = "--help";
  if (argc >= 2 && std::string(argv[1]) == "help") {
    arguments.erase(arguments.begin() + 1);
    arguments.push_back(help_flag);
  }
  argc = static_cast<int>(arguments.size());
  argv = arguments.data();
  if (unknown_subcommand(app, argc, argv)) return ktq::kExitUsage;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --version, or --help of a subcommand
    std::string words;
    const CLI::App* command = named_command(app, argc, argv, words);
    std::cerr << "ktq: "
              << ktq::terminal_safe(lower_first(error.what()) +
                                    option_suggestion(*command, argc, argv))
              << "; see ktq" << words << " --help\n";
    return ktq::kExitUsage;
  }

  std::filesystem::path root = zentor_root();
  if (*report) {
    for (auto [text, bound, flag] :
         {std::make_tuple(&report_since, &report_options.filters.since, "--since"),
          std::make_tuple(&report_until, &report_options.filters.until, "--until")}) {
      if (text->empty()) continue;
      *bound = ktq::parse_utc_time(*text);
      if (!*bound) {
        std::cerr << "ktq: " << flag << ": " << ktq::terminal_quoted(*text)
                  << " is not YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ; see ktq report --help\n";
        return ktq::kExitUsage;
      }
    }
    return ktq::run_report(report_options, std::cout, std::cerr);
  }
  if (*write) return ktq::run_write(root, name, text, ansi, std::cout, std::cerr);
  if (*inspect || *collect) {
    if (inputs.paths.empty() && inputs.files_from.empty()) {
      const char* command = *inspect ? "inspect" : "collect";
      std::cerr << "ktq: " << command << " needs "
                << (*collect && names_record_input(collect_options.database)
                        ? "the database first, then a PATH, - or --files-from FILE: " +
                              ktq::terminal_name(collect_options.database) +
                              " is a folder or record file, not a database"
                        : std::string("a PATH, - or --files-from FILE"))
                << "; see ktq " << command << " --help\n";
      return ktq::kExitUsage;
    }
    // Inputs are checked as the walk finds them. A cron job whose folder is
    // empty or mistyped must not look like a clean run: the runs refuse
    // inputs that name no record unless allowed.
    ktq::InputWalk walk(inputs, std::cin);
    inspect_options.allow_empty = collect_options.allow_empty = allow_empty;
    if (*collect) {
      for (const std::string& path : inputs.paths) {
        std::error_code failure;
        if (path != "-" && std::filesystem::is_directory(path, failure)) {
          std::string root = std::filesystem::absolute(path, failure).lexically_normal().string();
          while (root.size() > 1 && root.back() == '/') root.pop_back();
          if (!failure) collect_options.prune_roots.push_back(root);
        }
      }
      return ktq::collect_records(walk, collect_options, std::cout, std::cerr);
    }
    inspect_options.null_output = inputs.null_separated;
    for (auto [text, bound, flag] :
         {std::make_tuple(&since_text, &inspect_options.since, "--since"),
          std::make_tuple(&until_text, &inspect_options.until, "--until")}) {
      if (text->empty()) continue;
      *bound = ktq::parse_utc_time(*text);
      if (!*bound) {
        std::cerr << "ktq: " << flag << ": " << ktq::terminal_quoted(*text)
                  << " is not YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ; see ktq inspect --help\n";
        return ktq::kExitUsage;
      }
    }
    if (csv && inspect_options.files_with_findings) {
      std::cerr << "ktq: --csv cannot be combined with --files-with-findings; see ktq inspect "
                   "--help\n";
      return ktq::kExitUsage;
    }
    inspect_options.format = json  ? ktq::OutputFormat::kJson
                             : csv ? ktq::OutputFormat::kCsv
                                   : ktq::OutputFormat::kText;
    if (csv && (inspect_options.summary || inspect_options.summary_only)) {
      std::cerr << "ktq: --csv cannot be combined with --summary or --summary-only; see ktq "
                   "inspect --help\n";
      return ktq::kExitUsage;
    }
    return ktq::inspect_inputs(walk, inspect_options, std::cout, std::cerr);
  }
  if (*show) return ktq::settings_show(root, std::cout, std::cerr);
  if (*set) return ktq::settings_set(root, value_name, value, type, std::cout, std::cerr);
  return ktq::settings_unset(root, value_name, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // A list on standard input is read by the walk on a thread of its own:
  // reading must not flush standard output, which another thread writes.
  std::cin.tie(nullptr);
  // Every byte for stdout and stderr goes through a checked buffer, so that
  // output lost to a full disk or a closed pipe ends the run with status 3.
  ktq::CheckedOutput out_buffer(1), err_buffer(2);
  std::streambuf* standard_out = std::cout.rdbuf(&out_buffer);
  std::streambuf* standard_err = std::cerr.rdbuf(&err_buffer);
  int status = ktq::kExitUnreadable;
  try {
    status = run(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "ktq: " << ktq::terminal_safe(failure.what()) << '\n';
  } catch (...) {
    std::cerr << "ktq: unexpected failure\n";
  }
  status = ktq::finish_output(status, std::cout, out_buffer, std::cerr, err_buffer);
  std::cout.rdbuf(standard_out);
  std::cerr.rdbuf(standard_err);
  return status;
}
