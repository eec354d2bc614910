// `ktq write`: leaves one record through the port's library and names it, or
// says why the library wrote none.
#ifndef KTQ_WRITE_COMMAND_H
#define KTQ_WRITE_COMMAND_H

#include <filesystem>
#include <iosfwd>
#include <string>

#include "command.h"

namespace ktq {

// 0 and the record's path on stdout when a record was written, else 1 with
// the reason on stderr (2 when NAME or TEXT is not valid UTF-8).
int run_write(const std::filesystem::path& root, const std::string& name, const std::string& text,
              bool ansi, std::ostream& out, std::ostream& err);

// `ktq write`: its options, help and run.
CommandDefinition write_command();

}  // namespace ktq

#endif
