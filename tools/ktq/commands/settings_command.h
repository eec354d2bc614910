// `ktq settings`: show, set and unset the values the library reads.
#ifndef KTQ_SETTINGS_COMMAND_H
#define KTQ_SETTINGS_COMMAND_H

#include <filesystem>
#include <iosfwd>
#include <string>

#include "settings_values.h"

#include "command.h"

namespace ktq {

// Exit codes: 0 done, 1 the file system refused, 2 a bad name or value.
// set writes the value with mode 0644 whatever the umask, since every
// caller of the library reads it; show flags a value others cannot read.
int settings_show(const std::filesystem::path& root, std::ostream& out, std::ostream& err);
int settings_set(const std::filesystem::path& root, const std::string& name,
                 const std::string& value, const std::string& type_name, std::ostream& out,
                 std::ostream& err);
int settings_unset(const std::filesystem::path& root, const std::string& name, std::ostream& out,
                   std::ostream& err);

// `ktq settings` and its show, set and unset: their options, help and runs.
CommandDefinition settings_command();

}  // namespace ktq

#endif
