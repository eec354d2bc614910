// Why the library would not write, in words: its own gate and name rules,
// asked through the internal library rather than restated here.
#ifndef KTQ_REFUSAL_REASONS_H
#define KTQ_REFUSAL_REASONS_H

#include <filesystem>
#include <optional>
#include <string>

namespace ktq {

// "yes: ..." or "no: ..." for the gate as a call would decide it now.
std::string collection_allowed_now(const std::filesystem::path& root);

// What refuses NAME (UTF-16, as the library sees it), or nothing when its
// rules accept it.
std::optional<std::string> name_refusal(const std::u16string& name);

// The gate's reason, when it is closed now.
std::optional<std::string> gate_refusal(const std::filesystem::path& root);

// The record's path as the library forms it from NAME under the data folder;
// nothing when it cannot be formed.
std::optional<std::string> library_record_path(const std::u16string& name);

// The data folder as the library forms it.
std::optional<std::string> library_data_folder();

// The name as the library's ANSI entry point converts it; nothing when the
// conversion fails.
std::optional<std::u16string> ansi_name_to_utf16(const std::string& name);

// Why a record at `record` could not be written: the first folder on its way
// that is missing, or one that cannot be written, with the system's error.
std::string folder_problem(const std::filesystem::path& data_folder,
                           const std::filesystem::path& record);

}  // namespace ktq

#endif
