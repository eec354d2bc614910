/*
 * Joins root and name as text, then finds the extension to replace in one forward scan.
 */
#include "record_path.h"

#include <optional>
#include <string>

namespace ktq {

std::filesystem::path record_path_for(const std::filesystem::path& root, std::string_view name) {
  std::string path = (root / "var/lib/KestrinZentor").string();
  // With operator/, a name starting with '/' would discard root.
  if (!name.empty() && name.front() != '/') path += '/';
  size_t component = path.size();
  path += name;
  std::optional<size_t> dot;
  for (size_t n = component; n < path.size(); ++n) {
    // Thus "a.b/c" keeps its dot and gives "a.b/c.KTQ".
    if (path[n] == '/' || path[n] == ' ') dot.reset();
    else if (path[n] == '.') dot = n;
  }
  if (dot) path.resize(*dot);
  return path + ".KTQ";
}

}  // namespace ktq
