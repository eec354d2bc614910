// What inspect and collect share: the options that name and walk their
// inputs, the help that explains them, and the --since/--until bounds that
// inspect and report share.
#ifndef KTQ_INPUT_OPTIONS_H
#define KTQ_INPUT_OPTIONS_H

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "record_inputs.h"

namespace ktq {

// The options of the walk, bound to the command's variables.
std::vector<OptionDefinition> input_options(InputOptions& inputs, unsigned& threads, bool& quiet,
                                            bool& allow_empty, size_t& memory_budget);

// How inputs are named and walked, as both commands' help explains it.
extern const char kInputsHelp[];

// Whether the command line names no input; if so, says what the command
// needs (`hint` may add why) and the run ends with a usage error.
bool inputs_missing(const InputOptions& inputs, const char* command, const std::string& hint,
                    std::ostream& err);

// --since and --until TIME, as the texts given and the bounds they give.
struct TimeBounds {
  std::string since_text, until_text;
};
std::vector<OptionDefinition> time_bound_options(TimeBounds& bounds, const std::string& since_help,
                                                 const std::string& until_help);
// Reads both bounds into seconds since 1970 UTC; false after saying which
// one is no time.
bool read_time_bounds(const TimeBounds& bounds, const char* command, std::optional<int64_t>& since,
                      std::optional<int64_t>& until, std::ostream& err);

}  // namespace ktq

#endif
