#include "report_command.h"
#include "command.h"
#include "input_options.h"
#include <iostream>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <ostream>

#include "exit_status.h"
#include "checked_output.h"
#include "civil_time.h"
#include "open_store.h"
#include "report_page.h"
#include "terminal_text.h"

namespace ktq {
namespace {

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "this machine";
  return name;
}

bool write_all(int fd, const std::string& content) {
  const char* at = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t done = ::write(fd, at, left);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = ENOSPC;
      return false;
    }
    at += done;
    left -= static_cast<size_t>(done);
  }
  return true;
}

// The sites given that the database does not know, joined for a message.
std::string unknown_sites(const std::vector<std::string>& given,
                          const std::vector<std::string>& known) {
  std::string names;
  for (const std::string& site : given) {
    if (std::find(known.begin(), known.end(), site) == known.end())
      names += (names.empty() ? "" : ", ") + terminal_quoted(site);
  }
  return names;
}

// Whether `output` names the database file itself (or its journal), which
// the page must never replace.
bool is_the_database(const std::string& output, const std::string& database) {
  struct stat page {};
  if (stat(output.c_str(), &page) != 0) return false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat file {};
    if (stat((database + suffix).c_str(), &file) == 0 && file.st_dev == page.st_dev &&
        file.st_ino == page.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool write_file_atomically(const std::string& path, const std::string& content, mode_t mode,
                           int& error_number) {
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  std::string temporary = (folder / ("." + target.filename().string() + ".ktq-XXXXXX")).string();
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error_number = errno;
    return false;
  }
  bool written = fchmod(fd, mode) == 0 && write_all(fd, content) && fsync(fd) == 0;
  error_number = written ? 0 : errno;
  if (close(fd) != 0 && written) {
    written = false;
    error_number = errno;
  }
  if (written && rename(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    error_number = errno;
  }
  if (!written) unlink(temporary.c_str());
  return written;
}

namespace {

// Writes into a FIFO, a terminal or /dev/null as a shell's ">" would; any
// other device is refused, so that no page lands on a disk or a port.
bool write_into_device(const std::string& path, const struct stat& facts,
                       const std::string& content, std::string& failure) {
  struct stat null_device {};
  bool is_null = S_ISCHR(facts.st_mode) && stat("/dev/null", &null_device) == 0 &&
                 null_device.st_rdev == facts.st_rdev;
  int fd = open(path.c_str(),
                O_WRONLY | O_NOCTTY | O_CLOEXEC | (S_ISFIFO(facts.st_mode) ? 0 : O_NONBLOCK));
  if (fd < 0) {
    failure = system_reason(errno);
    return false;
  }
  if (S_ISCHR(facts.st_mode) && !is_null && isatty(fd) == 0) {
    close(fd);
    failure = "it is a device, not a regular file, FIFO or terminal";
    return false;
  }
  int flags = fcntl(fd, F_GETFL);
  bool written =
      flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && write_all(fd, content);
  if (!written) failure = system_reason(errno);
  if (close(fd) != 0 && written) {
    written = false;
    failure = system_reason(errno);
  }
  return written;
}

}  // namespace

bool write_report_file(const std::string& path, const std::string& content, std::string& written_to,
                       std::string& failure) {
  written_to = path;
  struct stat facts {};
  if (stat(path.c_str(), &facts) != 0) {
    int error_number = errno;
    struct stat link {};
    if (error_number == ENOENT && lstat(path.c_str(), &link) == 0) {
      failure = "it is a symbolic link to nothing";
      return false;
    }
    if (error_number != ENOENT) {
      failure = system_reason(error_number);
      return false;
    }
    // A new page gets what a new file would get under the umask.
    mode_t mask = umask(0);
    umask(mask);
    if (write_file_atomically(path, content, 0666 & ~mask, error_number)) return true;
    failure = system_reason(error_number);
    return false;
  }
  if (S_ISDIR(facts.st_mode)) {
    failure = system_reason(EISDIR);
    return false;
  }
  if (!S_ISREG(facts.st_mode)) {
    if (S_ISFIFO(facts.st_mode) || S_ISCHR(facts.st_mode))
      return write_into_device(path, facts, content, failure);
    failure = "it is not a regular file, FIFO or terminal";
    return false;
  }
  // A link is followed, as a shell's ">" follows it: the file it leads to
  // is replaced, and the link stays.
  struct stat link {};
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      failure = system_reason(errno);
      return false;
    }
    written_to = resolved;
    free(resolved);
  }
  // The page that replaces another keeps its mode: a private page stays
  // private.
  int error_number = 0;
  if (write_file_atomically(written_to, content, facts.st_mode & 07777, error_number)) return true;
  failure = system_reason(error_number);
  return false;
}

int run_report(const ReportOptions& options, std::ostream& out, std::ostream& err) {
  std::string shown = terminal_name(database_display_name(options.database));
  if (options.output != "-" && is_the_database(options.output, options.database)) {
    err << "ktq: -o " << terminal_name(options.output)
        << " is the database itself; see ktq report --help\n";
    return kExitUsage;
  }
  std::string error;
  bool server = is_postgres_target(options.database);
  if (std::string warning = database_warning(options.database); !warning.empty())
    err << "ktq: warning: " << terminal_safe(warning) << '\n';
  std::unique_ptr<ReportStore> store = open_report_store(options.database, error);
  if (!store) {
    // A server's message names it already, as the line does.
    std::string named = database_display_name(options.database) + ": ";
    if (error.compare(0, named.size(), named) == 0) error.erase(0, named.size());
    err << "ktq: cannot use the database " << shown << ": " << terminal_safe(error) << '\n';
    return kExitUnreadable;
  }
  const std::string host = host_name();
  std::vector<std::string> sites;
  bool has_sites = false;
  // The sites are read only to check the names of --site against them.
  if (!options.filters.sites.empty() && !list_sites(*store, host, sites, has_sites, error)) {
    err << "ktq: cannot read the database " << shown << ": " << terminal_safe(error) << '\n';
    return kExitUnreadable;
  }
  std::string unknown = unknown_sites(options.filters.sites, sites);
  if (!unknown.empty()) {
    std::string known;
    for (const std::string& site : sites)
      known += (known.empty() ? "" : ", ") + terminal_quoted(site);
    err << "ktq: --site " << unknown << ": no record in the database is from "
        << (has_sites ? "such a site"
                      : "that site (it records no sites: all of it is this machine's)")
        << "; its sites: " << (known.empty() ? std::string("none") : known)
        << "; see ktq report --help\n";
    return kExitUsage;
  }
  ReportData data;
  if (!gather_report(*store, options.filters, host, data, error)) {
    err << "ktq: cannot read the database " << shown << ": " << terminal_safe(error) << '\n';
    return kExitUnreadable;
  }
  // The page may be read far from where it was made: it names a database
  // file by its absolute path.
  std::string named = database_display_name(options.database);
  std::error_code failure;
  if (!server) {
    std::filesystem::path absolute = std::filesystem::absolute(options.database, failure);
    if (!failure) named = absolute.lexically_normal().string();
  }
  std::string page =
      render_report_page(data, {named, utc_now(), options.version, options.quiet_after_days});
  if (options.output == "-") {
    out << page;
    return kExitOk;
  }
  std::string written_to, why;
  if (!write_report_file(options.output, page, written_to, why)) {
    err << "ktq: cannot write the report " << terminal_name(options.output) << ": "
        << terminal_safe(why) << '\n';
    return kExitUnreadable;
  }
  // As write does with its record: the path of the page, for people and scripts.
  out << terminal_name(written_to) << '\n';
  return kExitOk;
}

namespace {

constexpr const char* kReportFooter = R"(
Writes one HTML page of what the database DB holds, as ktq collect filled it
(an SQLite file, opened read-only, or a PostgreSQL server given as for
collect: a postgresql:// or postgres:// URI or a libpq keyword string such as
"host=... dbname=...", read in one read-only transaction; a file whose name
starts like one is named ./NAME): totals, records per day
(a bar chart), records per OS version and architecture, per locale and per
cipher, records per finding code, the oldest and newest record of each site
(the 50 sites of most records, the others summed in one row), the sites gone
quiet (whose newest record is older than --quiet-after DAYS, 30 by default,
newest first, with their newest time and record count),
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

}  // namespace

CommandDefinition report_command() {
  struct Args {
    ReportOptions options;
    TimeBounds bounds;
  };
  auto args = std::make_shared<Args>();
  ReportOptions& options = args->options;
  options.version = ZENTOR_VERSION;
  CommandDefinition definition{"report", "Write an HTML page of the records in a database",
                               kReportFooter};
  definition.options = {
      option("DB", options.database, "the database file or PostgreSQL server that collect filled",
             "", Completion::kFile, [](CLI::Option& database) { database.required(); }),
      option("-o,--output", options.output, "the page's file (\"-\": standard output)", "FILE",
             Completion::kFile, [](CLI::Option& output) { output.required(); }),
  };
  for (OptionDefinition& bound :
       time_bound_options(args->bounds, "only records whose file was modified at or after TIME",
                          "only records whose file was modified at or before TIME"))
    definition.options.push_back(std::move(bound));
  definition.options.push_back(
      option("--site", options.filters.sites, "only records of site NAME (repeatable)", "NAME",
             Completion::kNone, [](CLI::Option& sites) { sites.allow_extra_args(false); }));
  definition.options.push_back(untyped_option(
      "--quiet-after", options.quiet_after_days,
      "sites whose newest record is older than DAYS days are listed as gone quiet (default 30)",
      "DAYS", Completion::kNone,
      [](CLI::Option& days) { days.check(CLI::Range(int64_t{1}, int64_t{36500})); }));
  definition.run = [args] {
    ReportOptions& options = args->options;
    if (!read_time_bounds(args->bounds, "report", options.filters.since, options.filters.until,
                          std::cerr))
      return int{kExitUsage};
    return run_report(options, std::cout, std::cerr);
  };
  return definition;
}

}  // namespace ktq
