// ktq(1) and the bash completion, made from the commands' own tables, so
// that neither can say other than the program does.
#ifndef KTQ_DOCS_H
#define KTQ_DOCS_H

#include <string>

#include "command.h"

namespace ktq {

std::string man_page(const CommandDefinition& ktq, const std::string& version);
std::string bash_completion(const CommandDefinition& ktq);

}  // namespace ktq

#endif
