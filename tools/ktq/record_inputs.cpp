#include "record_inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "terminal_text.h"

namespace ktq {
namespace {

namespace fs = std::filesystem;

// Walks one directory tree without recursion, so that depth costs no stack.
void walk_directory(const std::string& top, std::vector<RecordInput>& inputs) {
  std::vector<std::string> pending = {top};
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    std::vector<std::pair<std::string, bool>> entries;  // path, is a directory
    std::error_code failure;
    for (fs::directory_iterator it(folder, failure), end; !failure && it != end; it.increment(failure)) {
      std::error_code type_failure;
      fs::file_status status = it->symlink_status(type_failure);
      if (type_failure || fs::is_symlink(status)) continue;
      std::string path = it->path().string();
      if (fs::is_directory(status)) {
        entries.emplace_back(std::move(path), true);
      } else if (fs::is_regular_file(status) && has_record_extension(it->path().filename().string())) {
        entries.emplace_back(std::move(path), false);
      }
    }
    if (failure) {
      RecordInput input;
      input.path = folder;
      input.error = "cannot list the directory " + terminal_name(folder) + ": " + failure.message();
      inputs.push_back(std::move(input));
      continue;
    }
    std::sort(entries.begin(), entries.end());
    // Files now, in name order; subdirectories pushed so that the first by
    // name is walked next.
    std::vector<std::string> subfolders;
    for (auto& [path, is_directory] : entries) {
      if (is_directory) {
        subfolders.push_back(std::move(path));
        continue;
      }
      RecordInput input;
      input.path = std::move(path);
      input.walked = true;
      inputs.push_back(std::move(input));
    }
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
  }
}

void add_path(const std::string& path, std::vector<RecordInput>& inputs) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    walk_directory(path, inputs);
    return;
  }
  RecordInput input;
  input.path = path;
  inputs.push_back(std::move(input));
}

bool read_list(const std::string& name, std::istream& standard_input, std::string& text, std::string& error) {
  if (name == "-") {
    text.assign(std::istreambuf_iterator<char>(standard_input), std::istreambuf_iterator<char>());
    if (standard_input.bad()) error = "cannot read the list of paths on standard input";
    return !standard_input.bad();
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    error = "cannot open the list of paths " + terminal_name(name) + ": " + std::strerror(errno);
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) error = "cannot read the list of paths " + terminal_name(name);
  return !in.bad();
}

void add_list(const std::string& name, bool null_separated, std::istream& standard_input,
              std::vector<RecordInput>& inputs) {
  std::string text, error;
  if (!read_list(name, standard_input, text, error)) {
    RecordInput input;
    input.path = name;
    input.error = error;
    inputs.push_back(std::move(input));
    return;
  }
  for (const std::string& path : split_path_list(text, null_separated)) add_path(path, inputs);
}

}  // namespace

bool has_record_extension(const std::string& name) {
  if (name.size() <= 4) return false;
  std::string end = name.substr(name.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  return end == ".KTQ";
}

std::vector<std::string> split_path_list(const std::string& text, bool null_separated) {
  char separator = null_separated ? '\0' : '\n';
  std::vector<std::string> paths;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find(separator, begin);
    if (end == std::string::npos) end = text.size();
    std::string path = text.substr(begin, end - begin);
    if (!null_separated && !path.empty() && path.back() == '\r') path.pop_back();
    if (!path.empty()) paths.push_back(std::move(path));
    begin = end + 1;
  }
  return paths;
}

std::vector<RecordInput> expand_inputs(const InputOptions& options, std::istream& standard_input) {
  std::vector<RecordInput> inputs;
  for (const std::string& path : options.paths) {
    if (path == "-") add_list("-", options.null_separated, standard_input, inputs);
    else add_path(path, inputs);
  }
  if (!options.files_from.empty()) add_list(options.files_from, options.null_separated, standard_input, inputs);
  return inputs;
}

}  // namespace ktq
