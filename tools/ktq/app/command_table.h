// ktq's commands, in the order its help lists them.
#ifndef KTQ_COMMAND_TABLE_H
#define KTQ_COMMAND_TABLE_H

#include "command.h"

namespace ktq {

// ktq itself: its help, and every command as a subcommand.
CommandDefinition ktq_command();

}  // namespace ktq

#endif
