#include "record_inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "terminal_text.h"

namespace ktq {
namespace {

// Folders a cursor keeps open on its way down: enough that the next folder
// of a walk is a step or two away, few enough for any number of threads.
constexpr size_t kHeldFolders = 8;

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

Finding input_failure(std::string_view code, std::string message) {
  return Finding{code, std::move(message)};
}

std::string join(const std::string& base, const std::string& name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + '/' + name;
}

bool is_link_at(int dir, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Why the folder `name` in `dir` could not be opened; `shown_path` makes
// its path for the message only then, since paths of deep trees are long.
template <class ShownPath>
Finding folder_failure(int dir, const std::string& name, int error, ShownPath shown_path) {
  if ((error == ENOTDIR || error == ELOOP) && is_link_at(dir, name)) {
    return input_failure("symbolic_link", terminal_name(shown_path()) +
                                              " is a symbolic link, which is not followed");
  }
  return input_failure("unreadable", "cannot open the folder " + terminal_name(shown_path()) +
                                         ": " + std::strerror(error));
}

// Opens a folder by its path one component at a time, never through a link.
int open_path_without_links(const std::string& path, Finding* failure) {
  int fd = ::open(!path.empty() && path[0] == '/' ? "/" : ".", kFolderFlags);
  if (fd < 0) {
    *failure = input_failure("unreadable", "cannot open the folder " + terminal_name(path) + ": " +
                                               std::strerror(errno));
    return -1;
  }
  for (size_t begin = 0; begin < path.size();) {
    size_t end = std::min(path.find('/', begin), path.size());
    if (end > begin) {
      std::string name = path.substr(begin, end - begin);
      int next = ::openat(fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
      if (next < 0) *failure = folder_failure(fd, name, errno, [&] { return path.substr(0, end); });
      ::close(fd);
      if (next < 0) return -1;
      fd = next;
    }
    begin = end + 1;
  }
  return fd;
}

bool has_identity(int fd, dev_t dev, ino_t ino) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == dev && info.st_ino == ino;
}

Finding changed_folder(const std::string& path) {
  return input_failure("unreadable", terminal_name(path) +
                                         " changed while it was read: it is no longer the folder "
                                         "that was found there");
}

void note_identity(InputFolder& folder, int fd) {
  struct stat info {};
  if (folder.known || ::fstat(fd, &info) != 0) return;
  folder.dev = info.st_dev;
  folder.ino = info.st_ino;
  folder.known = true;
}

struct Entry {
  std::string name;
  unsigned char type;        // d_type: DT_DIR, DT_REG, ... or DT_UNKNOWN
  size_t ahead = kNotAhead;  // the number it was offered under, if it was
};

// A folder's descriptor for reading its entries, closed when dropped.
class ListingDescriptor {
 public:
  ListingDescriptor() = default;
  explicit ListingDescriptor(int fd) : fd_(fd) {}
  ListingDescriptor(ListingDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ListingDescriptor& operator=(ListingDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~ListingDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reads the entries of a folder up to `bytes` at a time, as the system
// hands them over, until at least `least` more have been read; but a read
// that left room for another entry was near the end, so the end is read at
// once. True once it has read them all, with *error the errno of a failure
// (the entries read before it are kept) or 0.
bool list_some(int fd, std::vector<char>& buffer, size_t bytes, size_t least,
               std::vector<Entry>& entries, int* error) {
  bytes = std::min(bytes, buffer.size());
  for (size_t before = entries.size(), room = 0;
       entries.size() - before < least || room >= sizeof(dirent64);) {
    ssize_t got = ::getdents64(fd, buffer.data(), bytes);
    if (got <= 0) {
      *error = got < 0 ? errno : 0;
      return true;
    }
    room = bytes - static_cast<size_t>(got);
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      entries.push_back(Entry{name, entry->d_type});
    }
  }
  return false;
}

// The entries' indices in byte order of their names. A folder of many
// thousands is sorted before its first file can be checked, so names are
// compared by their first eight bytes as one number, and only equal ones
// further; and the entries themselves stay where they are.
std::vector<size_t> name_order(const std::vector<Entry>& entries) {
  struct Key {
    uint64_t prefix;  // the first eight bytes, big-endian, NUL-padded
    size_t index;
  };
  std::vector<Key> keys(entries.size());
  for (size_t n = 0; n < entries.size(); ++n) {
    const std::string& name = entries[n].name;
    uint64_t prefix = 0;
    for (size_t k = 0; k < 8; ++k)
      prefix = prefix << 8 | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0u);
    keys[n] = Key{prefix, n};
  }
  std::sort(keys.begin(), keys.end(), [&entries](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return entries[a.index].name < entries[b.index].name;
  });
  std::vector<size_t> order(keys.size());
  for (size_t n = 0; n < keys.size(); ++n) order[n] = keys[n].index;
  return order;
}

// A list of paths being read, one path at a time.
struct OpenList {
  std::string name;  // "-" for standard input
  std::istream* in = nullptr;
  std::unique_ptr<std::ifstream> file;  // when it is not standard input
};

}  // namespace

// Builds the inputs a step at a time: walks folders and resolves lists with
// one cursor.
class InputExpansion {
 public:
  void offer_ahead(AheadOffers* offers) { ahead_ = offers; }
  // `releases`: folders are released once nothing needs them.
  InputExpansion(const InputOptions& options, std::istream& standard_input, RecordInputs& inputs,
                 bool releases)
      : options_(options),
        standard_input_(standard_input),
        inputs_(inputs),
        cursor_(inputs.folders),
        releases_(releases) {}

  bool step();
  // One thing that needed the folder no longer does: once nothing does,
  // it is released, and so are the parents only it needed.
  void drop(size_t folder);

 private:
  void add_command_line_path(const std::string& path);
  bool open_list(const std::string& name);
  void read_list();
  void add_list_path(const std::string& path);
  size_t add_top(const std::string& path, bool follow);
  size_t list_parent(const std::string& path);
  void start_folder(size_t folder);
  void add_entries();
  void add_failure(const std::string& path, Finding failure);
  void add_file(std::string path, size_t folder, size_t name_at);
  void list_more();
  void offer_listed();

  const InputOptions& options_;
  std::istream& standard_input_;
  RecordInputs& inputs_;
  FolderCursor cursor_;
  bool releases_;
  AheadOffers* ahead_ = nullptr;
  std::vector<char> listing_buffer_;  // what the system hands over of a folder's entries
  size_t next_ahead_ = 0;             // the number the next file offered ahead gets
  size_t last_list_parent_ = kNoFolder;
  size_t next_path_ = 0;          // the next of options_.paths
  bool files_from_done_ = false;  // options_.files_from has been opened
  std::optional<OpenList> list_;  // the list being read
  // Folders still to walk, depth first without recursion, so that depth
  // costs no stack: the next one is at the back.
  std::vector<size_t> pending_;
  // The folder being listed, and then the one whose entries are being added.
  struct Listing {
    size_t folder = kNoFolder;
    ListingDescriptor dir;  // while it is being listed
    bool listed = false;    // every entry has been read
    size_t considered = 0;  // entries before it were offered ahead or passed over
    // Files offered under this number or later were taken back unchecked.
    size_t taken_back_from = kNotAhead;
    std::vector<Entry> entries;
    std::vector<size_t> order;  // the entries' indices in name order
    size_t next = 0;            // the next entry to add, in that order
    std::vector<size_t> subfolders;
    std::string path;  // its path, once a report needed it
  };
  std::optional<Listing> listing_;
};

void InputExpansion::drop(size_t folder) {
  if (!releases_) return;
  while (folder != kNoFolder && --inputs_.folders[folder].holds == 0) {
    size_t parent = inputs_.folders[folder].parent;
    inputs_.folders.release(folder);
    folder = parent;
  }
}

void InputExpansion::add_failure(const std::string& path, Finding failure) {
  RecordInput input;
  input.path = path;
  input.failure = std::move(failure);
  inputs_.files.push_back(std::move(input));
}

void InputExpansion::add_file(std::string path, size_t folder, size_t name_at) {
  RecordInput input;
  input.path = std::move(path);
  input.folder = folder;
  input.name_at = name_at;
  inputs_.files.push_back(std::move(input));
  ++inputs_.folders[folder].holds;
}

size_t InputExpansion::add_top(const std::string& path, bool follow) {
  InputFolder top;
  top.name = path;
  top.follow = follow;
  // Held for the walk: it has the folder to do, or lists its files.
  top.holds = 1;
  inputs_.folders.push_back(std::move(top));
  return inputs_.folders.size() - 1;
}

void InputExpansion::add_command_line_path(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    pending_.push_back(add_top(path, true));
    return;
  }
  RecordInput input;
  input.path = path;
  inputs_.files.push_back(std::move(input));
}

// The folder of a list's file; consecutive files of one folder share it.
size_t InputExpansion::list_parent(const std::string& path) {
  if (last_list_parent_ == kNoFolder || inputs_.folders[last_list_parent_].name != path) {
    if (last_list_parent_ != kNoFolder) drop(last_list_parent_);
    last_list_parent_ = add_top(path, false);
  }
  return last_list_parent_;
}

void InputExpansion::add_list_path(const std::string& path) {
  if (options_.follow) {
    add_command_line_path(path);
    return;
  }
  size_t slash = path.rfind('/');
  size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path.substr(name_at);
  if (name.empty() || name == "." || name == "..") {
    pending_.push_back(add_top(path, false));
    return;
  }
  size_t folder = list_parent(slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : path.substr(0, slash));
  Finding failure;
  int fd = cursor_.enter(folder, &failure);
  std::string shown = terminal_name(path);
  if (fd < 0) {
    add_failure(path, input_failure(failure.code, "cannot open " + shown + ": " + failure.message));
    return;
  }
  note_identity(inputs_.folders[folder], fd);
  struct stat info {};
  if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    add_failure(
        path, input_failure("unreadable", "cannot examine " + shown + ": " + std::strerror(errno)));
  } else if (S_ISLNK(info.st_mode)) {
    add_failure(
        path, input_failure("symbolic_link", shown + " is a symbolic link: links in a list are not "
                                                     "followed (--follow follows them)"));
  } else if (S_ISDIR(info.st_mode)) {
    pending_.push_back(add_top(path, false));
  } else if (S_ISREG(info.st_mode)) {
    add_file(path, folder, name_at);
  } else {
    add_failure(path, input_failure("not_regular_file", shown + " is not a regular file"));
  }
}

// Starts listing a folder for add_entries; a folder that cannot be opened
// or listed gives a failure in its place.
void InputExpansion::start_folder(size_t folder) {
  Finding failure;
  int fd = cursor_.enter(folder, &failure);
  if (fd < 0) {
    add_failure(folder_path(inputs_.folders, folder), std::move(failure));
    drop(folder);
    return;
  }
  note_identity(inputs_.folders[folder], fd);
  Listing listing;
  listing.folder = folder;
  int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int error = listed < 0 ? errno : 0;
  listing.dir = ListingDescriptor(listed);
  listing_ = std::move(listing);
  if (listed >= 0) {
    list_more();
    return;
  }
  listing_->listed = true;
  std::string path = folder_path(inputs_.folders, folder);
  add_failure(path, input_failure("unreadable", "cannot list the folder " + terminal_name(path) +
                                                    ": " + std::strerror(error)));
}

// Reads the next entries of the folder being listed: a large folder takes
// several steps, and its record files are offered ahead meanwhile, since
// none can be added in turn before all are read and sorted. Once all are
// read, they are sorted by name, after the failure that ended the listing
// early, if one did.
void InputExpansion::list_more() {
  constexpr size_t kEntriesPerListingStep = 4096;
  // Enough for about as many entries at once, so that a step is one call.
  constexpr size_t kListingBuffer = size_t{128} << 10;
  // A folder's first step reads less, about a thousand short names: the
  // first files of a large folder reach the threads waiting for work in a
  // fraction of a millisecond rather than several, and a small folder is
  // still listed in one step.
  constexpr size_t kFirstListingRead = size_t{32} << 10;
  Listing& listing = *listing_;
  if (listing_buffer_.empty()) listing_buffer_.resize(kListingBuffer);
  int error = 0;
  bool first = listing.entries.empty();
  if (!list_some(listing.dir.fd(), listing_buffer_, first ? kFirstListingRead : kListingBuffer,
                 first ? 1 : kEntriesPerListingStep, listing.entries, &error)) {
    offer_listed();
    return;
  }
  listing.dir = ListingDescriptor();
  listing.listed = true;
  if (error != 0) {
    std::string path = folder_path(inputs_.folders, listing.folder);
    add_failure(path, input_failure("unreadable", "cannot list the folder " + terminal_name(path) +
                                                      ": " + std::strerror(error)));
  }
  // Files offered are still checked ahead while the entries are sorted.
  listing.order = name_order(listing.entries);
  if (ahead_ && listing.considered > 0) listing.taken_back_from = ahead_->withdraw();
}

// Offers the record files listed since the last offer, at once, so that the
// threads taking them seldom wait for the walk; those not taken are checked
// in turn.
void InputExpansion::offer_listed() {
  Listing& listing = *listing_;
  if (!ahead_) return;
  if (listing.path.empty()) listing.path = folder_path(inputs_.folders, listing.folder);
  std::vector<size_t> offered;  // the entries, by the order of `files`
  std::vector<AheadFile> files;
  auto folder_path = std::make_shared<const std::string>(listing.path);
  for (; listing.considered < listing.entries.size(); ++listing.considered) {
    const Entry& entry = listing.entries[listing.considered];
    if (entry.type != DT_REG || !has_record_extension(entry.name)) continue;
    files.push_back(AheadFile{folder_path, entry.name, listing.folder, next_ahead_ + files.size()});
    offered.push_back(listing.considered);
  }
  if (files.empty()) return;
  size_t taken = ahead_->offer(files);
  for (size_t n = 0; n < taken; ++n) listing.entries[offered[n]].ahead = next_ahead_ + n;
  next_ahead_ += files.size();
}

// Adds the next entries of the folder being listed, record files and
// failures in name order; a step takes a bounded number, so that the first
// files of a large folder are checked while the rest are added. Once all
// are in, its subfolders go to pending_ so that the first by name is walked
// next.
void InputExpansion::add_entries() {
  constexpr size_t kEntriesPerStep = 1024;
  Listing& listing = *listing_;
  size_t folder = listing.folder;
  // Made only for a folder with something to report, since paths of deep
  // trees are long.
  std::string& path = listing.path;
  auto folder_text = [&]() -> const std::string& {
    if (path.empty()) path = folder_path(inputs_.folders, folder);
    return path;
  };
  Finding failure;
  int fd = cursor_.enter(folder, &failure);
  size_t end = std::min(listing.entries.size(), listing.next + kEntriesPerStep);
  for (; listing.next < end; ++listing.next) {
    Entry& entry = listing.entries[listing.order[listing.next]];
    if (entry.type == DT_UNKNOWN) {
      struct stat info {};
      if (fd < 0 || ::fstatat(fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        std::string entry_path = join(folder_text(), entry.name);
        add_failure(entry_path,
                    input_failure(fd < 0 ? failure.code : "unreadable",
                                  "cannot examine " + terminal_name(entry_path) + ": " +
                                      (fd < 0 ? failure.message : std::strerror(errno))));
        continue;
      }
      entry.type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    if (entry.type == DT_DIR) {
      InputFolder sub;
      sub.parent = folder;
      sub.name = entry.name;
      sub.depth = inputs_.folders[folder].depth + 1;
      sub.holds = 1;  // to be walked
      ++inputs_.folders[folder].holds;
      inputs_.folders.push_back(std::move(sub));
      listing.subfolders.push_back(inputs_.folders.size() - 1);
    } else if (entry.type == DT_REG && has_record_extension(entry.name)) {
      std::string entry_path = join(folder_text(), entry.name);
      size_t name_at = entry_path.size() - entry.name.size();
      add_file(std::move(entry_path), folder, name_at);
      // Only a file taken has a result to claim.
      if (entry.ahead < listing.taken_back_from) inputs_.files.back().ahead = entry.ahead;
    }
  }
  if (listing.next < listing.entries.size()) return;
  pending_.insert(pending_.end(), listing.subfolders.rbegin(), listing.subfolders.rend());
  listing_.reset();
  drop(folder);
}

// Opens a list of paths; an unreadable one becomes a failed input.
bool InputExpansion::open_list(const std::string& name) {
  OpenList list;
  list.name = name;
  if (name == "-") {
    list.in = &standard_input_;
  } else {
    list.file = std::make_unique<std::ifstream>(name, std::ios::binary);
    if (!*list.file) {
      add_failure(
          name, input_failure("unreadable", "cannot open the list of paths " + terminal_name(name) +
                                                ": " + std::strerror(errno)));
      return false;
    }
    list.in = list.file.get();
  }
  list_ = std::move(list);
  return true;
}

// Adds the list's next paths: those that can be read without waiting, and
// at most a few hundred, so that their files are checked soon.
void InputExpansion::read_list() {
  constexpr int kPathsPerStep = 256;
  char separator = options_.null_separated ? '\0' : '\n';
  std::istream& in = *list_->in;
  for (int n = 0; n < kPathsPerStep; ++n) {
    std::string path;
    if (!std::getline(in, path, separator)) {
      if (in.bad()) {
        add_failure(
            list_->name,
            input_failure("unreadable",
                          list_->name == "-"
                              ? "cannot read the list of paths on standard input"
                              : "cannot read the list of paths " + terminal_name(list_->name)));
      }
      list_.reset();
      return;
    }
    if (!options_.null_separated && !path.empty() && path.back() == '\r') path.pop_back();
    if (!path.empty()) add_list_path(path);
    if (!pending_.empty() || listing_ || in.rdbuf()->in_avail() <= 0) return;
  }
}

bool InputExpansion::step() {
  if (listing_ && !listing_->listed) {
    list_more();
    return true;
  }
  if (listing_) {
    add_entries();
    return true;
  }
  if (!pending_.empty()) {
    size_t folder = pending_.back();
    pending_.pop_back();
    start_folder(folder);
    return true;
  }
  if (list_) {
    read_list();
    return true;
  }
  if (next_path_ < options_.paths.size()) {
    const std::string& path = options_.paths[next_path_++];
    if (path != "-")
      add_command_line_path(path);
    else
      open_list("-");
    return true;
  }
  if (!options_.files_from.empty() && !files_from_done_) {
    files_from_done_ = true;
    open_list(options_.files_from);
    return true;
  }
  return false;
}

FolderCursor::~FolderCursor() { release_all(); }

void FolderCursor::release_all() {
  for (const Held& held : chain_) ::close(held.fd);
  chain_.clear();
  trail_.clear();
}

// Takes a folder just opened below the deepest one held, or a top, with the
// identity the walk recorded for it, or else the one it has now.
void FolderCursor::hold(size_t index, int fd) {
  const InputFolder& folder = folders_[index];
  Passed passed{index, folder.known, folder.dev, folder.ino};
  struct stat info {};
  if (!passed.known && ::fstat(fd, &info) == 0)
    passed = Passed{index, true, info.st_dev, info.st_ino};
  trail_.push_back(passed);
  chain_.push_back(Held{index, fd});
  if (chain_.size() > kHeldFolders) {
    ::close(chain_.front().fd);
    chain_.pop_front();
  }
}

bool FolderCursor::open_top(size_t folder, Finding* failure) {
  const InputFolder& top = folders_[folder];
  int fd = -1;
  if (!top.follow) {
    fd = open_path_without_links(top.name, failure);
  } else if ((fd = ::open(top.name.c_str(), kFolderFlags)) < 0) {
    *failure = input_failure("unreadable", "cannot open the folder " + terminal_name(top.name) +
                                               ": " + std::strerror(errno));
  }
  if (fd >= 0 && top.known && !has_identity(fd, top.dev, top.ino)) {
    ::close(fd);
    *failure = changed_folder(top.name);
    return false;
  }
  if (fd < 0) return false;
  hold(folder, fd);
  return true;
}

// Keeps the chain down to the folder at `depth` on the trail, going up by
// ".." past the folders held; each step must land on the folder recorded
// there.
bool FolderCursor::climb_to(uint32_t depth) {
  while (chain_.size() > 1 && trail_.size() - 1 > depth) {
    ::close(chain_.back().fd);
    chain_.pop_back();
    trail_.pop_back();
  }
  while (trail_.size() - 1 > depth) {
    const Passed& parent = trail_[trail_.size() - 2];
    int up = ::openat(chain_.back().fd, "..", kFolderFlags);
    if (up < 0 || !parent.known || !has_identity(up, parent.dev, parent.ino)) {
      if (up >= 0) ::close(up);
      return false;
    }
    ::close(chain_.back().fd);
    chain_.back() = Held{parent.folder, up};
    trail_.pop_back();
  }
  return true;
}

// Opens the folders of `path_down` (deepest first) below the chain's last.
bool FolderCursor::descend(const std::vector<size_t>& path_down, Finding* failure) {
  for (auto it = path_down.rbegin(); it != path_down.rend(); ++it) {
    const InputFolder& folder = folders_[*it];
    int fd = ::openat(chain_.back().fd, folder.name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0) {
      *failure = folder_failure(chain_.back().fd, folder.name, errno,
                                [&] { return folder_path(folders_, *it); });
      return false;
    }
    if (folder.known && !has_identity(fd, folder.dev, folder.ino)) {
      ::close(fd);
      *failure = changed_folder(folder_path(folders_, *it));
      return false;
    }
    hold(*it, fd);
  }
  return true;
}

int FolderCursor::enter(size_t target, Finding* failure) {
  if (!chain_.empty() && chain_.back().folder == target) return chain_.back().fd;
  // The folders from the target up to the nearest on the trail.
  std::vector<size_t> path_down;
  size_t ours = target;
  if (!chain_.empty()) {
    size_t held_depth = trail_.size() - 1;
    while (folders_[ours].depth > held_depth) {
      path_down.push_back(ours);
      ours = folders_[ours].parent;
    }
    while (ours != kNoFolder && trail_[folders_[ours].depth].folder != ours) {
      path_down.push_back(ours);
      ours = folders_[ours].parent;
    }
  }
  if (!chain_.empty() && ours != kNoFolder && climb_to(folders_[ours].depth)) {
    return descend(path_down, failure) ? chain_.back().fd : -1;
  }
  // Another tree, or the way up failed: from the top all the way down.
  release_all();
  path_down.clear();
  for (size_t folder = target; folder != kNoFolder; folder = folders_[folder].parent)
    path_down.push_back(folder);
  if (!open_top(path_down.back(), failure)) return -1;
  path_down.pop_back();
  return descend(path_down, failure) ? chain_.back().fd : -1;
}

int open_input(const RecordInput& input, FolderCursor& cursor, Finding* failure) {
  constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // Made only for a message: most files need none.
  auto shown = [&input] { return terminal_name(input.path); };
  if (input.folder == kNoFolder) {
    int fd = ::open(input.path.c_str(), kFileFlags);
    if (fd < 0)
      *failure =
          input_failure("unreadable", "cannot open " + shown() + ": " + std::strerror(errno));
    return fd;
  }
  Finding folder_failure;
  int dir = cursor.enter(input.folder, &folder_failure);
  if (dir < 0) {
    *failure = input_failure(folder_failure.code,
                             "cannot open " + shown() + ": " + folder_failure.message);
    return -1;
  }
  int fd = ::openat(dir, input.path.c_str() + input.name_at, kFileFlags | O_NOFOLLOW);
  if (fd >= 0) return fd;
  int error = errno;
  *failure =
      error == ELOOP
          ? input_failure("symbolic_link",
                          shown() + " became a symbolic link, which is not followed")
          : input_failure("unreadable", "cannot open " + shown() + ": " + std::strerror(error));
  return -1;
}

RecordInput ahead_input(const AheadFile& file) {
  RecordInput input;
  input.path = join(*file.folder_path, file.name);
  input.folder = file.folder;
  input.name_at = input.path.size() - file.name.size();
  input.ahead = file.ahead;
  return input;
}

std::string folder_path(const ReleasableList<InputFolder>& folders, size_t folder) {
  std::vector<size_t> chain;
  for (; folder != kNoFolder; folder = folders[folder].parent) chain.push_back(folder);
  std::string path = folders[chain.back()].name;
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) path = join(path, folders[*it].name);
  return path;
}

bool has_record_extension(const std::string& name) {
  if (name.size() <= 4) return false;
  std::string end = name.substr(name.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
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

InputWalk::InputWalk(const InputOptions& options, std::istream& standard_input)
    : expansion_(std::make_unique<InputExpansion>(options, standard_input, inputs_, true)) {}

InputWalk::~InputWalk() = default;

void InputWalk::offer_ahead(AheadOffers* offers) { expansion_->offer_ahead(offers); }

void InputWalk::release_before(size_t end) {
  size_t asked = done_before_.load(std::memory_order_relaxed);
  while (asked < end &&
         !done_before_.compare_exchange_weak(asked, end, std::memory_order_release)) {
  }
}

// On the walking thread, which alone changes the lists.
void InputWalk::release_done() {
  size_t end = std::min(done_before_.load(std::memory_order_acquire), inputs_.files.size());
  for (; released_before_ < end; ++released_before_) {
    size_t folder = inputs_.files[released_before_].folder;
    inputs_.files.release(released_before_);
    if (folder != kNoFolder) expansion_->drop(folder);
  }
}

bool InputWalk::step() {
  release_done();
  bool more = expansion_->step();
  most_inputs_held_ = std::max(most_inputs_held_, inputs_.files.live());
  most_folders_held_ = std::max(most_folders_held_, inputs_.folders.live());
  return more;
}

std::optional<size_t> InputWalk::feed() {
  bool more = step();
  found_ = inputs_.files.size();
  finished_ = !more;
  return more ? std::optional<size_t>(inputs_.files.size()) : std::nullopt;
}

RecordInputs expand_inputs(const InputOptions& options, std::istream& standard_input) {
  RecordInputs inputs;
  {
    InputExpansion expansion(options, standard_input, inputs, false);
    while (expansion.step()) {
    }
  }
  return inputs;
}

std::string no_inputs_message(const char* command) {
  return std::string(
             "ktq: no record files found in the inputs; --allow-empty accepts that; see "
             "ktq ") +
         command + " --help\n";
}

}  // namespace ktq
