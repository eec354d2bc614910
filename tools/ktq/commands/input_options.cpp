#include "input_options.h"

#include <ostream>
#include <tuple>

#include "byte_budget.h"
#include "civil_time.h"
#include "terminal_text.h"

namespace ktq {

std::vector<OptionDefinition> input_options(InputOptions& inputs, unsigned& threads, bool& quiet,
                                            bool& allow_empty, size_t& memory_budget) {
  std::string memory_help =
      "MiB that the records being read and checked, and their output or rows waiting to be "
      "written, hold at most between them (default " +
      std::to_string(kDefaultMemoryBudget >> 20) + "; a record that needs more is still read)";
  OptionDefinition memory{"--memory", memory_help, "MIB", Completion::kNone, {}, {}};
  memory.add = [memory_help, &memory_budget](CLI::App& app) {
    return app
        .add_option_function<size_t>(
            "--memory", [&memory_budget](size_t mib) { memory_budget = mib << 20; }, memory_help)
        ->type_name("MIB")
        ->check(CLI::Range(size_t{1}, size_t{1} << 20));
  };
  return {
      flag("--allow-empty", allow_empty, "inputs that name no record at all are no error"),
      option("--files-from", inputs.files_from,
             "read a list of paths from FILE (\"-\": standard input)", "FILE", Completion::kFile),
      flag("-0,--null", inputs.null_separated,
           "lists of paths are NUL-separated, not one per line"),
      flag("--follow", inputs.follow, "paths in a list may pass through symbolic links"),
      untyped_option("-j,--jobs", threads, "threads that check records (default: one per core)",
                     "N", Completion::kNone,
                     [](CLI::Option& jobs) { jobs.check(CLI::Range(1u, 1024u)); }),
      memory,
      flag("-q,--quiet", quiet, "no progress line (collect: and no closing counts)"),
  };
}

const char kInputsHelp[] = R"(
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

bool inputs_missing(const InputOptions& inputs, const char* command, const std::string& hint,
                    std::ostream& err) {
  if (!inputs.paths.empty() || !inputs.files_from.empty()) return false;
  err << "ktq: " << command << " needs "
      << (hint.empty() ? std::string("a PATH, - or --files-from FILE") : hint) << "; see ktq "
      << command << " --help\n";
  return true;
}

std::vector<OptionDefinition> time_bound_options(TimeBounds& bounds, const std::string& since_help,
                                                 const std::string& until_help) {
  return {option("--since", bounds.since_text, since_help, "TIME"),
          option("--until", bounds.until_text, until_help, "TIME")};
}

bool read_time_bounds(const TimeBounds& bounds, const char* command, std::optional<int64_t>& since,
                      std::optional<int64_t>& until, std::ostream& err) {
  for (auto [text, bound, flag] : {std::make_tuple(&bounds.since_text, &since, "--since"),
                                   std::make_tuple(&bounds.until_text, &until, "--until")}) {
    if (text->empty()) continue;
    *bound = parse_utc_time(*text);
    if (!*bound) {
      err << "ktq: " << flag << ": " << terminal_quoted(*text)
          << " is not YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ; see ktq " << command << " --help\n";
      return false;
    }
  }
  return true;
}

}  // namespace ktq
