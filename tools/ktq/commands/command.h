// A command as data: its name, help, options and run function, from which
// the command line (CLI11), the help, the man page and the bash completion
// are all made. Each command's file makes its own; app/ lists them.
#ifndef KTQ_COMMAND_H
#define KTQ_COMMAND_H

#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ktq {

// What the bash completion offers for an option's value or a positional.
enum class Completion { kNone, kFile, kWords };

struct OptionDefinition {
  std::string names;  // "-j,--jobs", "--json", or a positional's "PATH"
  std::string help;
  std::string value;  // the value's placeholder ("FILE"), empty for a flag
  Completion completion = Completion::kNone;
  std::vector<std::string> words;  // with Completion::kWords
  // Adds the option to CLI11, bound to the command's variable, with its
  // checks; CLI11's help prints what this sets up.
  std::function<CLI::Option*(CLI::App&)> add;

  bool positional() const { return !names.empty() && names[0] != '-'; }
};

struct CommandDefinition {
  CommandDefinition(std::string name_, std::string summary_, std::string footer_)
      : name(std::move(name_)), summary(std::move(summary_)), footer(std::move(footer_)) {}

  std::string name;
  std::string summary;
  std::string footer;
  std::vector<OptionDefinition> options;
  std::vector<CommandDefinition> subcommands;  // a command with these runs one of them
  // Ties options together once all are added (which exclude which).
  std::function<void(CLI::App&)> relate;
  // Runs the command once its command line parsed: an exit status.
  std::function<int()> run;
};

// A flag bound to `target`.
OptionDefinition flag(const std::string& names, bool& target, const std::string& help);

// An option or positional bound to `target`. `value` names its value in the
// help (CLI11's type name) when `shown` is set, and in the man page always.
template <class T>
OptionDefinition option(const std::string& names, T& target, const std::string& help,
                        const std::string& value, Completion completion = Completion::kNone,
                        const std::function<void(CLI::Option&)>& tune = {}, bool shown = true) {
  OptionDefinition definition{names, help, value, completion, {}, {}};
  definition.add = [names, help, value, tune, shown, &target](CLI::App& app) {
    CLI::Option* added = app.add_option(names, target, help);
    if (shown && !value.empty()) added->type_name(value);
    if (tune) tune(*added);
    return added;
  };
  return definition;
}

// The same with CLI11's own type name in the help ("UINT", "TEXT").
template <class T>
OptionDefinition untyped_option(std::string names, T& target, std::string help, std::string value,
                                Completion completion = Completion::kNone,
                                std::function<void(CLI::Option&)> tune = {}) {
  return option(std::move(names), target, std::move(help), std::move(value), completion,
                std::move(tune), false);
}

// Sets up `app` from the definition, subcommands included; `apps` receives each
// command's CLI11 object beside its definition, depth first.
void add_command(CLI::App& app, const CommandDefinition& definition,
                 std::vector<std::pair<const CommandDefinition*, CLI::App*>>& apps);

// The exit statuses, as every command's help ends with them.
extern const char kExitStatusHelp[];

// The folder that stands for the machine: $ZENTOR_ROOT, by default /.
std::filesystem::path zentor_root();

}  // namespace ktq

#endif
