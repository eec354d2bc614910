// Where the library puts the record for a given file name.
#ifndef KTQ_RECORD_PATH_H
#define KTQ_RECORD_PATH_H

#include <filesystem>
#include <string_view>

namespace ktq {

// The data folder under root, NAME appended, and the extension of the final
// component (from its last '.', which a later space cancels) replaced by
// ".KTQ"; a name without one gets ".KTQ" appended.
std::filesystem::path record_path_for(const std::filesystem::path& root, std::string_view name);

}  // namespace ktq

#endif
