// ktq: writes survey records through the port's library, checks and decodes
// them, loads them into a database, and edits the settings the library reads.
#include <CLI/CLI.hpp>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "checked_output.h"
#include "command_table.h"
#include "exit_status.h"
#include "terminal_text.h"

#include "zentor/appinfo.h"

namespace {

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

int run(int argc, char** argv) {
  ktq::CommandDefinition ktq_definition = ktq::ktq_command();
  CLI::App app{ktq_definition.summary, "ktq"};
  app.set_version_flag("-V,--version", "ktq " ZENTOR_VERSION "\n" + library_version());
  std::vector<std::pair<const ktq::CommandDefinition*, CLI::App*>> commands;
  ktq::add_command(app, ktq_definition, commands);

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
  // The command that parsed and has no subcommand of its own runs.
  for (auto [definition, command] : commands) {
    if (definition->run && command->parsed()) return definition->run();
  }
  return ktq::kExitUsage;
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
