#include "record_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "terminal_text.h"

namespace ktq {
namespace {

// Reads until end of file into `bytes`, which holds one byte more than the
// size the file had, so that a file that grew meanwhile shows; 0 on success,
// else the errno value. A regular file's read comes back short only at its
// end, so a short read that reaches that size ends the file without another.
int read_all(int fd, std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t asked = bytes.size() - done;
    ssize_t got = ::read(fd, bytes.data() + done, asked);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < asked && done + 1 == bytes.size()) break;
  }
  bytes.resize(done);
  return 0;
}

Finding input_finding(std::string_view code, std::string message) {
  return Finding{code, std::move(message)};
}

int64_t nanoseconds_of(const struct timespec& time) {
  return saturated_nanoseconds(file_time(time.tv_sec, time.tv_nsec));
}

int64_t clock_nanoseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds_of(now);
}

// read_record_file into `content`, whose room is used again: true when it
// holds the file's bytes.
bool read_record_into(const RecordInput& input, FolderCursor& cursor, CheckedFile& file,
                      Finding* failure, ReadAdmission* admission, const FileIdentity* expected,
                      std::string& content) {
  int fd = open_input(input, cursor, failure);
  if (fd < 0) return false;
  // Made only for a message: most files need none.
  auto name = [&input] { return terminal_name(input.path); };
  bool read = false;
  struct stat info {};
  // Read before the fstat: a change after it is no earlier than this.
  int64_t examined_ns = clock_nanoseconds();
  if (::fstat(fd, &info) != 0) {
    *failure =
        input_finding("unreadable", "cannot examine " + name() + ": " + std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    *failure = input_finding("not_regular_file", name() + " is not a regular file");
  } else {
    file.size = static_cast<uint64_t>(info.st_size);
    file.mtime = file_time(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    FileIdentity identity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                          static_cast<uint64_t>(info.st_size), saturated_nanoseconds(*file.mtime),
                          nanoseconds_of(info.st_ctim)};
    // A change time ahead of the clock (set back since) is no settled one.
    if (identity.ctime_ns <= examined_ns - kSettledAfterNs) file.identity = identity;
    if (expected && file.identity && *expected == *file.identity) {
      file.unread = true;
    } else if (static_cast<uint64_t>(info.st_size) > kMaxRecordSize) {
      *failure = Finding{"too_large", name() + " is too large for a record (" +
                                          std::to_string(info.st_size) + " bytes, at most " +
                                          std::to_string(kMaxRecordSize) + ")"};
    } else if (admission && !admission->admit(static_cast<uint64_t>(info.st_size))) {
      admission->deferred = true;
    } else {
      // One byte more than its size, to notice a file that grew meanwhile.
      content.resize(static_cast<size_t>(info.st_size) + 1);
      int error = read_all(fd, content);
      if (error != 0) {
        *failure =
            input_finding("unreadable", "cannot read " + name() + ": " + std::strerror(error));
      } else if (content.size() != static_cast<size_t>(info.st_size)) {
        *failure = input_finding("unreadable", name() + " changed while it was read");
      } else {
        read = true;
      }
    }
  }
  ::close(fd);
  return read;
}

}  // namespace

std::optional<std::string> read_record_file(const RecordInput& input, FolderCursor& cursor,
                                            CheckedFile& file, Finding* failure,
                                            ReadAdmission* admission,
                                            const FileIdentity* expected) {
  std::string content;
  if (!read_record_into(input, cursor, file, failure, admission, expected, content))
    return std::nullopt;
  return content;
}

CheckedFile check_record_file(const RecordInput& input, FolderCursor& cursor,
                              ReadAdmission* admission) {
  CheckedFile file;
  file.path = input.path;
  if (input.failure) {
    file.report.findings.push_back(*input.failure);
    return file;
  }
  // The bytes are needed only while they are checked, so each thread reads
  // every file into one buffer; one that held a large record gives its room
  // back.
  constexpr size_t kKeptRoom = size_t{1} << 20;
  thread_local std::string content;
  Finding failure;
  bool read = read_record_into(input, cursor, file, &failure, admission, nullptr, content);
  if (read) file.report = inspect_record(content);
  if (content.capacity() > kKeptRoom) std::string().swap(content);
  if (!read && (!admission || !admission->deferred))
    file.report.findings.push_back(std::move(failure));
  return file;
}

std::optional<int64_t> mtime_seconds(const CheckedFile& file) {
  if (!file.mtime) return std::nullopt;
  return file.mtime->seconds;
}

std::optional<std::string> mtime_text(const CheckedFile& file) {
  std::optional<int64_t> seconds = mtime_seconds(file);
  return seconds ? std::optional<std::string>(format_utc_seconds(*seconds)) : std::nullopt;
}

}  // namespace ktq
