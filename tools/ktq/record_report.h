// `ktq inspect`: reads record files one by one and reports on each as soon as
// it is checked, as a text block or as one JSON object per line.
#ifndef KTQ_RECORD_REPORT_H
#define KTQ_RECORD_REPORT_H

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "record_reader.h"

namespace ktq {

// The whole content of a regular file of at most kMaxRecordSize bytes; on
// failure nothing, and *error says why.
std::optional<std::string> read_record_file(const std::string& path, std::string* error);

// Inspects one file; a file that cannot be read gives a failed report.
RecordReport inspect_file(const std::string& path);

nlohmann::ordered_json report_to_json(const std::string& file, const RecordReport& report);
void print_report(std::ostream& out, const std::string& file, const RecordReport& report);

// 0 when every file checks out, 1 when any does not.
int inspect_files(const std::vector<std::string>& files, bool json, std::ostream& out);

}  // namespace ktq

#endif
