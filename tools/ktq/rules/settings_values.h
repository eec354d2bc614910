// The settings values the library reads, kept as one file per value under
// <root>/etc/Kestrin/Zentor holding the value's raw bytes: their names,
// types, encodings and meanings.
#ifndef KTQ_SETTINGS_VALUES_H
#define KTQ_SETTINGS_VALUES_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ktq {

enum class ValueType { kDword, kQword, kSz, kBinary };

std::optional<ValueType> value_type_from_name(
    std::string_view name);  // "dword", "qword", "sz", "binary"
ValueType default_value_type(std::string_view value_name);

// Empty when the name is acceptable, else the reason it is refused.
std::string check_value_name(std::string_view name);

// The values the library reads, spelled as it reads them.
extern const char* const kKnownValueNames[4];

// The library's spelling of a value name given in any letter case (the
// registry matches names regardless of case); nothing for an unknown name.
std::optional<std::string> canonical_value_name(std::string_view name);

// The bytes stored for VALUE of the given type: dword/qword little-endian
// (decimal or 0x hex; a qword also takes a date, see parse_file_time), sz as
// UTF-16LE with its terminator, binary from hex digits. Nothing on a bad VALUE.
std::optional<std::string> encode_value(ValueType type, std::string_view text, uint64_t now,
                                        std::string* error);

// Count of 100 ns intervals since 1601-01-01 UTC.
uint64_t file_time_now();
// "now", "YYYY-MM-DD" (UTC midnight), "YYYY-MM-DDTHH:MM:SSZ" or a plain count.
std::optional<uint64_t> parse_file_time(std::string_view text, uint64_t now);
std::string format_file_time(uint64_t count);  // "YYYY-MM-DDTHH:MM:SSZ"

// One line's worth of what the bytes of a value mean.
std::string describe_value(std::string_view name, const std::string& bytes);

std::filesystem::path settings_folder(const std::filesystem::path& root);

}  // namespace ktq

#endif
