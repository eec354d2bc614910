// The ways ktq writes a record file it read and checked: a text block for
// people, a JSON object, a CSV row.
#ifndef KTQ_RECORD_REPORT_H
#define KTQ_RECORD_REPORT_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "civil_time.h"
#include "record_file.h"
#include "record_inputs.h"
#include "record_reader.h"

namespace ktq {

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
// The text form's block of one file, ending with a newline.
void append_text_block(std::string& out, const CheckedFile& file);

// The CSV header and one row, quoted as RFC 4180 has it, each ending in a
// line feed.
extern const char kCsvHeader[];
std::string csv_row(const CheckedFile& file);

}  // namespace ktq

#endif
