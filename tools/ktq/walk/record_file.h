// Reading one input of a walk: the file's bytes, size and time, and its
// record checked.
#ifndef KTQ_RECORD_FILE_H
#define KTQ_RECORD_FILE_H

#include <cstdint>
#include <optional>
#include <string>

#include "civil_time.h"
#include "record_inputs.h"
#include "record_reader.h"

namespace ktq {

// What tells a file from any other and from itself written again, as fstat
// gives it (git's index and rsync judge files by the same): no user can set
// a change time, so a file whose every field is as it was has not been
// written since.
struct FileIdentity {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
  }
};

// A change this recent may be followed by another within the same tick of
// the file system's clock (two seconds on the coarsest), which would leave
// every field as it was: such a file is given no identity.
constexpr int64_t kSettledAfterNs = 2'000'000'000;

struct CheckedFile {
  std::string path;               // as given or as found in a walk
  std::optional<uint64_t> size;   // bytes, when the file could be examined
  std::optional<FileTime> mtime;  // modification time, UTC
  // From the fstat before its bytes were read, unless it changed lately.
  std::optional<FileIdentity> identity;
  bool unread = false;  // it had the identity expected of it, so it was not read
  RecordReport report;
};

// Asked once a file is known to be a record's size, before its bytes are
// read: whether they may be read now. A file refused is closed unread, and
// `deferred` says so.
struct ReadAdmission {
  virtual ~ReadAdmission() = default;
  virtual bool admit(uint64_t size) = 0;
  bool deferred = false;
};

// The whole content of a regular file of at most kMaxRecordSize bytes,
// opened as open_input opens it. On failure nothing, and *failure holds the
// finding; nothing too when `admission` refused it, or when the descriptor
// opened shows the identity `expected` (file.unread then says so). Pipes and
// devices are never waited on.
std::optional<std::string> read_record_file(const RecordInput& input, FolderCursor& cursor,
                                            CheckedFile& file, Finding* failure,
                                            ReadAdmission* admission = nullptr,
                                            const FileIdentity* expected = nullptr);

// Reads and checks one input; a file that cannot be read gives a report
// with one input finding, one that `admission` refused an empty report.
CheckedFile check_record_file(const RecordInput& input, FolderCursor& cursor,
                              ReadAdmission* admission = nullptr);

// The file's modification time, whole seconds since 1970-01-01 UTC, and as
// YYYY-MM-DDTHH:MM:SSZ; nothing when the file could not be examined.
std::optional<int64_t> mtime_seconds(const CheckedFile& file);
std::optional<std::string> mtime_text(const CheckedFile& file);

}  // namespace ktq

#endif
