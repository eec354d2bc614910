#include "command.h"

#include <cstdlib>

namespace ktq {

OptionDefinition flag(const std::string& names, bool& target, const std::string& help) {
  OptionDefinition definition{names, help, "", Completion::kNone, {}, {}};
  definition.add = [names, help, &target](CLI::App& app) {
    return app.add_flag(names, target, help);
  };
  return definition;
}

void add_command(CLI::App& app, const CommandDefinition& definition,
                 std::vector<std::pair<const CommandDefinition*, CLI::App*>>& apps) {
  apps.emplace_back(&definition, &app);
  for (const OptionDefinition& option : definition.options) option.add(app);
  if (definition.relate) definition.relate(app);
  if (!definition.subcommands.empty()) app.require_subcommand(1);
  if (!definition.footer.empty()) app.footer(definition.footer);
  for (const CommandDefinition& sub : definition.subcommands)
    add_command(*app.add_subcommand(sub.name, sub.summary), sub, apps);
}

const char kExitStatusHelp[] = R"(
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

std::filesystem::path zentor_root() {
  const char* root = std::getenv("ZENTOR_ROOT");
  return root != nullptr && *root != '\0' ? root : "/";
}

}  // namespace ktq
