// A value as every store gives and takes it: text, or nothing for NULL.
#ifndef KTQ_STORE_CELL_H
#define KTQ_STORE_CELL_H

#include <optional>
#include <string>
#include <vector>

namespace ktq {

using Cell = std::optional<std::string>;  // nothing for NULL
using Row = std::vector<Cell>;

}  // namespace ktq

#endif
