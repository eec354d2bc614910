// Turns the paths an operator names into the record files to check, in a
// fixed order: files as given, directories walked for *.KTQ, and lists of
// paths read from a file or standard input.
#ifndef KTQ_RECORD_INPUTS_H
#define KTQ_RECORD_INPUTS_H

#include <istream>
#include <string>
#include <vector>

namespace ktq {

struct RecordInput {
  std::string path;
  bool walked = false;  // found in a directory walk: opened without following a link
  std::string error;    // set when the input failed before any file was opened
};

struct InputOptions {
  std::vector<std::string> paths;  // "-" stands for the list on standard input
  std::string files_from;          // a file holding a list of paths ("-": standard input)
  bool null_separated = false;     // lists are separated by NUL bytes rather than lines
};

// Every input in order. A directory contributes its regular files whose name
// ends in .KTQ in any letter case, depth first with the entries of each
// directory sorted by name; symbolic links inside a walk are skipped. A path
// that names no directory is taken as a file whatever its name (and checked
// when read). A directory or list that cannot be read gives an input with
// `error` set in its place.
std::vector<RecordInput> expand_inputs(const InputOptions& options, std::istream& standard_input);

// The paths held in a list: one per line (a final CR is dropped, empty lines
// skipped) or NUL-separated.
std::vector<std::string> split_path_list(const std::string& text, bool null_separated);

// Whether a file name ends in ".KTQ", in any letter case.
bool has_record_extension(const std::string& name);

}  // namespace ktq

#endif
