// One record file read and checked, and the ways ktq writes it out: a text
// block for people, a JSON object, a CSV row.
#ifndef KTQ_RECORD_REPORT_H
#define KTQ_RECORD_REPORT_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "civil_time.h"
#include "record_inputs.h"
#include "record_reader.h"

namespace ktq {

struct CheckedFile {
  std::string path;               // as given or as found in a walk
  std::optional<uint64_t> size;   // bytes, when the file could be examined
  std::optional<FileTime> mtime;  // modification time, UTC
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
// finding; nothing too when `admission` refused it. Pipes and devices are
// never waited on.
std::optional<std::string> read_record_file(const RecordInput& input, FolderCursor& cursor,
                                            CheckedFile& file, Finding* failure,
                                            ReadAdmission* admission = nullptr);

// Reads and checks one input; a file that cannot be read gives a report
// with one input finding, one that `admission` refused an empty report.
CheckedFile check_record_file(const RecordInput& input, FolderCursor& cursor,
                              ReadAdmission* admission = nullptr);

// The file's modification time, whole seconds since 1970-01-01 UTC, and as
// YYYY-MM-DDTHH:MM:SSZ; nothing when the file could not be examined.
std::optional<int64_t> mtime_seconds(const CheckedFile& file);
std::optional<std::string> mtime_text(const CheckedFile& file);

// Standard base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);
// The path's bytes in base64 when the path is not UTF-8, so that JSON and
// CSV, which carry the path itself with U+FFFD in place of such bytes, can
// still give it back exactly; nothing for a UTF-8 path.
std::optional<std::string> file_bytes(const std::string& path);

// One JSON object, newline included, byte for byte what nlohmann::json
// writes for it (compact, invalid UTF-8 replaced), but for the payload's
// \u escapes, which are in upper case.
std::string json_line(const CheckedFile& file);
void append_json_line(std::string& out, const CheckedFile& file);
std::string text_block(const CheckedFile& file);  // ends with a newline
void append_text_block(std::string& out, const CheckedFile& file);

// The CSV header and one row, quoted as RFC 4180 has it, each ending in a
// line feed.
extern const char kCsvHeader[];
std::string csv_row(const CheckedFile& file);

// Finding codes joined by single spaces, each once, in the order first found.
std::string finding_codes(const RecordReport& report);

}  // namespace ktq

#endif
