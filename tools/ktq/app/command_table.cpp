#include "command_table.h"

#include "check_command.h"
#include "collect_command.h"
#include "report_command.h"
#include "settings_command.h"
#include "write_command.h"

namespace ktq {
namespace {

constexpr const char* kMainFooter = R"(
Everything lives under $ZENTOR_ROOT (default /): settings in
etc/Kestrin/Zentor/<ValueName>, records in var/lib/KestrinZentor/<name>.KTQ.
Usage errors are one line on stderr starting "ktq:" that names the help to
read. Run "ktq COMMAND --help" or "ktq help COMMAND" for each command.

Example:
  ZENTOR_ROOT=/tmp/zroot ktq write app.txt "hello" && ktq inspect /tmp/zroot/var/lib/KestrinZentor)";

}  // namespace

CommandDefinition ktq_command() {
  CommandDefinition definition{
      "ktq", "ktq: writes, checks, decodes, collects and reports ZentorAppInfo survey records",
      std::string(kMainFooter) + "\n" + kExitStatusHelp};
  definition.subcommands = {write_command(), inspect_command(), collect_command(), report_command(),
                            settings_command()};
  return definition;
}

}  // namespace ktq
