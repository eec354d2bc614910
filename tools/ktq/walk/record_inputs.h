// Turns the paths an operator names into the record files to check, in a
// fixed order: files as given, directories walked for *.KTQ, and lists of
// paths read from a file or standard input.
//
// The trees walked may belong to an attacker, who can rename, replace and
// link anything in them at any moment. So no link inside a tree or a list
// is ever followed: each folder is opened relative to its parent's
// descriptor and each file relative to its folder's, with O_NOFOLLOW, and
// a folder opened again later must be the very folder the walk found.
// Depth costs nothing: no path is handed to the system whole.
#ifndef KTQ_RECORD_INPUTS_H
#define KTQ_RECORD_INPUTS_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "releasable_list.h"
#include "record_reader.h"

namespace ktq {

constexpr size_t kNoFolder = SIZE_MAX;
constexpr size_t kNotAhead = SIZE_MAX;

// A folder that inputs are opened in.
struct InputFolder {
  size_t parent = kNoFolder;  // kNoFolder: a top folder, opened by its path
  std::string name;           // its name in the parent, or a top folder's path
  bool follow = false;        // a top folder's path may pass through links
  uint32_t depth = 0;         // 0 for a top folder
  bool known = false;         // dev and ino hold the identity it had when first opened
  dev_t dev = 0;
  ino_t ino = 0;
  // What still needs it: its inputs not yet released, its subfolders not
  // yet released, and the walk while it lists the folder or has it to do.
  // Kept by the thread that walks.
  size_t holds = 0;
};

struct RecordInput {
  std::string path;           // as given or as found in a walk, for reports
  size_t folder = kNoFolder;  // set: the file is named path.substr(name_at) in this folder
  size_t name_at = 0;
  std::optional<Finding> failure;  // the input failed before any file was opened
  // Set: the file was offered to be checked ahead of its turn under this
  // number, while its folder was still being listed, and was taken.
  size_t ahead = kNotAhead;
};

// A file offered ahead: what its input is made of, so that the thread that
// takes it makes the input itself (its path is new memory of that thread's).
struct AheadFile {
  std::shared_ptr<const std::string> folder_path;  // as the input's path begins
  std::string name;
  size_t folder = kNoFolder;
  size_t ahead = kNotAhead;
};

// The input of a file offered ahead, as the walk adds it in turn.
RecordInput ahead_input(const AheadFile& file);

// Where a walk offers the files of a large folder as it lists them, before
// their order is known, so that idle checking threads can check them ahead
// of their turn. Called on the walking thread.
class AheadOffers {
 public:
  virtual ~AheadOffers() = default;
  // Takes the first of these files that it has room for, and returns how
  // many it took.
  virtual size_t offer(std::vector<AheadFile>& files) = 0;
  // The folder is listed: what was offered and not yet taken is taken back,
  // since its files are about to be checked in turn. Returns the number of
  // the first file taken back (those offered later were taken back too), or
  // kNotAhead when every file offered was taken.
  virtual size_t withdraw() = 0;
};

// Both lists grow while a walk goes on, and their elements never move:
// checking threads read the inputs already found while the walk adds more.
// A walk run with InputWalk releases the inputs whose results have been
// taken, and the folders nothing needs any more; expand_inputs keeps all.
struct RecordInputs {
  ReleasableList<RecordInput> files;
  ReleasableList<InputFolder> folders;
};

struct InputOptions {
  std::vector<std::string> paths;  // "-" stands for the list on standard input
  std::string files_from;          // a file holding a list of paths ("-": standard input)
  bool null_separated = false;     // lists are separated by NUL bytes rather than lines
  bool follow = false;  // paths in a list may pass through links, as command-line paths do
};

// Every input in order. A directory contributes its regular files whose name
// ends in .KTQ in any letter case, depth first with the entries of each
// directory sorted by name; symbolic links inside a walk are skipped. A path
// on the command line that names no directory is taken as a file whatever
// its name (and checked when read), following links; a path in a list is
// refused when it passes through a link (unless `follow`), and is never
// opened when it names no regular file or directory. Whatever cannot be
// examined (a folder that cannot be opened or listed, an entry whose type
// cannot be told, an unreadable list) gives an input with `failure` set in
// its place, so that nothing is left out unseen.
RecordInputs expand_inputs(const InputOptions& options, std::istream& standard_input);

class InputExpansion;

// The same inputs in the same order, found a step at a time, so that they
// can be checked as they are found: a step adds one folder's files, a path
// of the command line, or the paths of a list that can be read without
// waiting (so that what was found can be shown before a list on a pipe is
// waited on).
class InputWalk {
 public:
  InputWalk(const InputOptions& options, std::istream& standard_input);
  ~InputWalk();
  InputWalk(const InputWalk&) = delete;
  InputWalk& operator=(const InputWalk&) = delete;

  // Adds the next inputs to inputs(); false once every input has been added.
  bool step();
  // From now on the files of a folder that takes more than one step to list
  // are offered to `offers` (nullptr: to nobody) as they are listed.
  void offer_ahead(AheadOffers* offers);
  // A step as the feed of run_fed_in_order takes it: how many inputs there
  // are now, or nothing once the walk has ended.
  std::optional<size_t> feed();
  RecordInputs& inputs() { return inputs_; }
  // What the walk has found so far, and whether it has ended: readable from
  // any thread while another steps it, for the progress line.
  size_t found() const { return found_; }
  bool finished() const { return finished_; }
  // Tells the walk that the inputs before `end` are done with: nobody reads
  // them any more. Callable from any thread; the walk releases them, and
  // the folders only they needed, at its next step.
  void release_before(size_t end);
  // The most inputs and folders held at once after a step: what was not yet
  // released. Read once the walk is no longer stepped.
  size_t most_inputs_held() const { return most_inputs_held_; }
  size_t most_folders_held() const { return most_folders_held_; }

 private:
  void release_done();

  RecordInputs inputs_;
  std::unique_ptr<InputExpansion> expansion_;
  std::atomic<size_t> found_{0};
  std::atomic<bool> finished_{false};
  std::atomic<size_t> done_before_{0};  // asked for by release_before
  size_t released_before_ = 0;          // inputs released so far
  size_t most_inputs_held_ = 0;
  size_t most_folders_held_ = 0;
};

// Opens the folders of a set of inputs, one at a time, for one thread. It
// keeps the last few folders on the way from the top open, so that the next
// folder of a walk costs a step or two: down by name without following a
// link, or up by ".." checked against the identity recorded before. It
// reads only the folder it is asked for and that folder's parents: those
// it entered before may have been released since, so what it needs of them
// it keeps itself.
class FolderCursor {
 public:
  explicit FolderCursor(const ReleasableList<InputFolder>& folders) : folders_(folders) {}
  ~FolderCursor();
  FolderCursor(const FolderCursor&) = delete;
  FolderCursor& operator=(const FolderCursor&) = delete;

  // A descriptor (O_PATH) of the folder, valid until the next call, or -1
  // with *failure set.
  int enter(size_t folder, Finding* failure);

 private:
  struct Held {
    size_t folder;
    int fd;
  };
  // A folder on the way from the top to the deepest one held.
  struct Passed {
    size_t folder;
    bool known;  // dev and ino hold its identity
    dev_t dev;
    ino_t ino;
  };
  bool climb_to(uint32_t depth);
  bool descend(const std::vector<size_t>& path_down, Finding* failure);
  bool open_top(size_t folder, Finding* failure);
  void hold(size_t folder, int fd);
  void release_all();

  const ReleasableList<InputFolder>& folders_;
  std::deque<Held> chain_;  // each folder the parent of the next, deepest last
  // Every folder from the top down to chain_'s deepest, by depth.
  std::vector<Passed> trail_;
};

// Opens an input's file for reading without waiting on a pipe or device:
// by name in its folder without following a link, or by its path (named on
// the command line, or in a list with --follow). -1 with *failure set when
// it cannot.
int open_input(const RecordInput& input, FolderCursor& cursor, Finding* failure);

// A folder's path for reports: its top's path and the names below it.
std::string folder_path(const ReleasableList<InputFolder>& folders, size_t folder);

// The paths held in a list: one per line (a final CR is dropped, empty lines
// skipped) or NUL-separated.
std::vector<std::string> split_path_list(const std::string& text, bool null_separated);

// Whether a file name ends in ".KTQ", in any letter case.
bool has_record_extension(const std::string& name);

// What a run says when its inputs name no record at all.
std::string no_inputs_message(const char* command);

}  // namespace ktq

#endif
