#include "settings_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <vector>

#include "civil_time.h"
#include "hex_text.h"
#include "terminal_text.h"
#include "unicode_text.h"

namespace ktq {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTicksPerSecond = 10'000'000;
constexpr uint64_t kSecondsPerDay = 86'400;

const int64_t kEpoch1601 = days_from_civil(1601, 1, 1);

// Decimal, or hexadecimal after "0x"; at most `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

std::string little_endian(uint64_t value, size_t size) {
  std::string bytes(size, '\0');
  for (size_t n = 0; n < size; ++n) bytes[n] = static_cast<char>(value >> (8 * n) & 0xFF);
  return bytes;
}

uint64_t from_little_endian(const std::string& bytes) {
  uint64_t value = 0;
  for (size_t n = std::min<size_t>(bytes.size(), 8); n-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[n]);
  }
  return value;
}

std::string hex_of(const std::string& bytes) {
  return bytes.empty() ? "(no bytes)" : upper_hex(bytes);
}

std::optional<std::string> utf8_to_utf16le(std::string_view text) {
  std::optional<std::u16string> wide = utf8_to_utf16(text);
  if (!wide) return std::nullopt;
  std::string bytes;
  for (char16_t unit : *wide) bytes += little_endian(unit, 2);
  return bytes + std::string(2, '\0');
}

// The text of UTF-16LE bytes up to their first terminator, as UTF-8;
// *terminated tells whether a terminator was found.
std::string utf16le_to_utf8(const std::string& bytes, bool* terminated) {
  std::u16string wide;
  *terminated = false;
  for (size_t n = 0; n + 1 < bytes.size(); n += 2) {
    auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[n]) |
                                      static_cast<unsigned char>(bytes[n + 1]) << 8);
    if (unit == 0) {
      *terminated = true;
      break;
    }
    wide += unit;
  }
  return utf16_to_utf8(wide);
}

std::string describe_number(const std::string& bytes, size_t width) {
  uint64_t value = from_little_endian(bytes);
  std::string text = std::to_string(value);
  if (width == 8) text += " = " + format_file_time(value);
  if (bytes.size() != width) {
    text += " (" + std::to_string(bytes.size()) + " bytes " + hex_of(bytes) + "; expected " +
            std::to_string(width) + ")";
  }
  return text;
}

std::string describe_text(const std::string& bytes) {
  bool terminated = false;
  std::string text = utf16le_to_utf8(bytes, &terminated);
  std::string out = terminal_quoted(text);
  if (bytes.size() % 2 != 0)
    out += " (odd size: not whole UTF-16 units)";
  else if (!terminated)
    out += " (no terminator)";
  return out;
}

// Whole UTF-16 units ending in a terminator, with no control character before it.
bool looks_like_text(const std::string& bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0 || bytes[bytes.size() - 1] != 0 ||
      bytes[bytes.size() - 2] != 0) {
    return false;
  }
  bool terminated = false;
  std::string text = utf16le_to_utf8(bytes, &terminated);
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

std::optional<ValueType> value_type_from_name(std::string_view name) {
  if (name == "dword") return ValueType::kDword;
  if (name == "qword") return ValueType::kQword;
  if (name == "sz") return ValueType::kSz;
  if (name == "binary") return ValueType::kBinary;
  return std::nullopt;
}

ValueType default_value_type(std::string_view value_name) {
  if (value_name == "InstallDate") return ValueType::kQword;
  if (value_name == "UnsupportMajor" || value_name == "UnsupportMinor") return ValueType::kDword;
  return ValueType::kSz;
}

std::string check_value_name(std::string_view name) {
  if (name.empty()) return "a value name cannot be empty";
  if (name.find('/') != std::string_view::npos)
    return "value name " + terminal_quoted(name) + " contains '/'";
  if (name.find("..") != std::string_view::npos)
    return "value name " + terminal_quoted(name) + " contains \"..\"";
  if (name == ".") return "value name \".\" names the folder itself";
  return {};
}

const char* const kKnownValueNames[4] = {"InstallDate", "UnsupportMajor", "UnsupportMinor", "guid"};

std::optional<std::string> canonical_value_name(std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const char* known : kKnownValueNames) {
    std::string_view candidate(known);
    if (candidate.size() == name.size() &&
        std::equal(name.begin(), name.end(), candidate.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); }))
      return std::string(known);
  }
  return std::nullopt;
}

uint64_t file_time_now() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, kTicksPerSecond>>;
  auto since_1970 =
      std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
  auto days_1601_to_1970 = static_cast<uint64_t>(days_from_civil(1970, 1, 1) - kEpoch1601);
  return days_1601_to_1970 * kSecondsPerDay * kTicksPerSecond +
         static_cast<uint64_t>(since_1970.count());
}

std::optional<uint64_t> parse_file_time(std::string_view text, uint64_t now) {
  if (text == "now") return now;
  bool date_only = text.size() == 10;
  bool date_time =
      text.size() == 20 && text[10] == 'T' && text[13] == ':' && text[16] == ':' && text[19] == 'Z';
  if (!date_only && !date_time) return parse_unsigned(text, UINT64_MAX);
  // A file time starts in 1601: an earlier date has none.
  std::optional<int64_t> seconds = parse_utc_time(text);
  if (!seconds || *seconds < kEpoch1601 * static_cast<int64_t>(kSecondsPerDay)) return std::nullopt;
  return static_cast<uint64_t>(*seconds - kEpoch1601 * static_cast<int64_t>(kSecondsPerDay)) *
         kTicksPerSecond;
}

std::string format_file_time(uint64_t count) {
  auto days_1601_to_1970 = days_from_civil(1970, 1, 1) - kEpoch1601;
  return format_utc_seconds(static_cast<int64_t>(count / kTicksPerSecond) -
                            days_1601_to_1970 * static_cast<int64_t>(kSecondsPerDay));
}

std::optional<std::string> encode_value(ValueType type, std::string_view text, uint64_t now,
                                        std::string* error) {
  std::optional<std::string> bytes;
  switch (type) {
    case ValueType::kDword:
      if (auto value = parse_unsigned(text, UINT32_MAX))
        bytes = little_endian(*value, 4);
      else
        *error = "not a 32-bit unsigned number";
      break;
    case ValueType::kQword:
      if (auto value = parse_file_time(text, now))
        bytes = little_endian(*value, 8);
      else
        *error = "not a 64-bit unsigned number, \"now\", YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ";
      break;
    case ValueType::kSz:
      bytes = utf8_to_utf16le(text);
      if (!bytes) *error = "not valid UTF-8";
      break;
    case ValueType::kBinary:
      if (text.size() % 2 != 0) {
        *error = "an odd number of hex digits";
        break;
      }
      bytes.emplace();
      for (size_t n = 0; n < text.size(); n += 2) {
        auto byte = parse_unsigned("0x" + std::string(text.substr(n, 2)), 0xFF);
        if (!byte) {
          *error = "bad hex digits \"" + std::string(text.substr(n, 2)) + "\"";
          return std::nullopt;
        }
        bytes->push_back(static_cast<char>(*byte));
      }
      break;
  }
  return bytes;
}

std::string describe_value(std::string_view name, const std::string& bytes) {
  switch (default_value_type(name)) {
    case ValueType::kQword:
      return bytes.size() <= 8 ? describe_number(bytes, 8)
                               : "longer than 8 bytes: " + hex_of(bytes);
    case ValueType::kDword:
      return bytes.size() <= 4 ? describe_number(bytes, 4)
                               : "longer than 4 bytes: " + hex_of(bytes);
    default:
      if (name == "guid") return describe_text(bytes);
      // The type of other values is not stored: offer each likely reading.
      std::string out = hex_of(bytes);
      if (looks_like_text(bytes)) out += "  text " + describe_text(bytes);
      if (bytes.size() == 4 || bytes.size() == 8)
        out += "  number " + std::to_string(from_little_endian(bytes));
      return out;
  }
}

fs::path settings_folder(const fs::path& root) { return root / "etc/Kestrin/Zentor"; }

}  // namespace ktq
