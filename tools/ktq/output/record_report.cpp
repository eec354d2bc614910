#include "record_report.h"

#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstring>

#include "civil_time.h"
#include "hex_text.h"
#include "terminal_text.h"

namespace ktq {
namespace {

std::string signed_minutes(int minutes) {
  return (minutes < 0 ? "-" : "+") + std::to_string(minutes < 0 ? -minutes : minutes);
}

std::string service_pack(const OsVersion& os) {
  return std::to_string(os.service_pack_major) + "." + std::to_string(os.service_pack_minor);
}

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(const std::string& text) {
  auto bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  for (int32_t n = 0; n < length;) {
    int32_t start = n;
    UChar32 c;
    U8_NEXT(bytes, n, length, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(text, static_cast<size_t>(start), static_cast<size_t>(n - start));
  }
  return out;
}

// One CSV field: quoted when it holds a comma, quote, CR or LF.
std::string csv_field(const std::string& raw) {
  std::string text = valid_utf8(raw);
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

template <class T>
std::string csv_number(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string();
}

}  // namespace

std::string base64(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t n = 0; n < bytes.size(); n += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[n])) << 16;
    if (n + 1 < bytes.size())
      group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[n + 1])) << 8;
    if (n + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[n + 2]);
    out += kDigits[group >> 18 & 63];
    out += kDigits[group >> 12 & 63];
    out += n + 1 < bytes.size() ? kDigits[group >> 6 & 63] : '=';
    out += n + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

std::optional<std::string> file_bytes(const std::string& path) {
  // Checked in place: a path is almost always UTF-8, and this runs per record.
  auto bytes = reinterpret_cast<const uint8_t*>(path.data());
  auto length = static_cast<int32_t>(std::min<size_t>(path.size(), INT32_MAX));
  bool utf8 = path.size() <= INT32_MAX;
  for (int32_t n = 0; utf8 && n < length;) {
    UChar32 c;
    U8_NEXT(bytes, n, length, c);
    utf8 = c >= 0;
  }
  if (utf8) return std::nullopt;
  return base64(path);
}

namespace {

// JSON values written in place, as the JSON library would write them.
void append_json_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    append_json_field(out, *text);
  else
    out += "null";
}

// A number in decimal, written in place.
template <class Number>
void append_number(std::string& out, Number number) {
  char digits[24];
  std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, static_cast<size_t>(end.ptr - digits));
}

template <class Number>
void append_json_number(std::string& out, const std::optional<Number>& number) {
  if (number)
    append_number(out, *number);
  else
    out += "null";
}

// Texts ktq made itself of hex digits or of a time's digits and
// separators, which JSON needs no escape for.
void append_json_made_text(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "null";
    return;
  }
  out += '"';
  out += *text;
  out += '"';
}

void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

void append_json_line(std::string& out, const CheckedFile& file) {
  const RecordReport& report = file.report;
  out += "{\"file\":";
  append_json_field(out, file.path);
  out += ",\"file_bytes\":";
  append_json_text(out, file_bytes(file.path));
  out += ",\"size\":";
  append_json_number(out, file.size);
  out += ",\"mtime\":";
  append_json_made_text(out, mtime_text(file));
  out += ",\"ok\":";
  append_json_bool(out, report.ok());
  out += ",\"findings\":[";
  for (const Finding& finding : report.findings) {
    if (&finding != &report.findings.front()) out += ',';
    out += "{\"code\":";
    append_json_field(out, finding.code);
    out += ",\"message\":";
    append_json_field(out, finding.message);
    out += '}';
  }
  // The SUM is kept only when it is 32 hex digits.
  out += "],\"sum\":";
  append_json_made_text(out, report.sum);
  out += ",\"computed_sum\":";
  append_json_made_text(out, report.computed_sum);
  out += ",\"version\":";
  append_json_text(out, report.version);
  out += ",\"os\":";
  if (report.os) {
    const OsVersion& os = *report.os;
    // Piece by piece into the line: no temporary strings for every record.
    out += "{\"major\":";
    append_number(out, os.major);
    out += ",\"minor\":";
    append_number(out, os.minor);
    out += ",\"build\":";
    append_number(out, os.build);
    out += ",\"service_pack\":\"";
    append_number(out, os.service_pack_major);
    out += '.';
    append_number(out, os.service_pack_minor);
    out += "\",\"architecture\":";
    append_number(out, os.architecture);
    out += ",\"architecture_name\":\"";
    out += architecture_name(os.architecture);
    out += "\"}";
  } else {
    out += "null";
  }
  out += ",\"date\":";
  append_json_text(out, report.date);
  out += ",\"date_at_offset_utc\":";
  append_json_made_text(out, report.utc);
  out += ",\"utc_offset_minutes\":";
  append_json_number(out, report.utc_offset_minutes);
  out += ",\"locale\":";
  if (report.lcid) {
    out += "{\"lcid\":";
    append_number(out, *report.lcid);
    out += ",\"name\":";
    append_json_text(out, report.locale_name);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"id\":";
  append_json_text(out, report.id);
  out += ",\"id_cut\":";
  if (report.id)
    append_json_bool(out, report.id_cut);
  else
    out += "null";
  out += ",\"cipher\":";
  if (report.cipher) {
    // 'R' or 'X', the only ciphers the reader recognises.
    out += '"';
    out += *report.cipher;
    out += '"';
  } else {
    out += "null";
  }
  // The payload may be tens of MiB: written in place, each in one pass.
  out += ",\"payload\":";
  if (report.payload && report.payload_is_utf8)
    append_json_string(out, *report.payload);
  else
    out += "null";
  out += ",\"payload_utf8\":";
  out += report.payload ? (report.payload_is_utf8 ? "true" : "false") : "null";
  out += ",\"payload_hex\":";
  if (report.payload && !report.payload_is_utf8) {
    out += '"';
    append_upper_hex(out, *report.payload);
    out += '"';
  } else {
    out += "null";
  }
  out += "}\n";
}

std::string json_line(const CheckedFile& file) {
  std::string line;
  append_json_line(line, file);
  return line;
}

void append_text_block(std::string& out, const CheckedFile& file) {
  const RecordReport& report = file.report;
  out += terminal_name(file.path) + ": " + (report.ok() ? "ok" : "FAILED") + '\n';
  for (const Finding& finding : report.findings) {
    out += "  error [" + std::string(finding.code) + "] " + terminal_safe(finding.message) + '\n';
  }
  if (file.size) out += "  size:       " + std::to_string(*file.size) + " bytes\n";
  if (report.sum) {
    bool matches = report.computed_sum && *report.computed_sum == *report.sum;
    out += "  sum:        " + *report.sum + (matches ? " (matches the body)" : "") + '\n';
  }
  if (report.version) out += "  version:    " + terminal_quoted(*report.version) + '\n';
  if (report.os) {
    const OsVersion& os = *report.os;
    out += "  os:         " + std::to_string(os.major) + '.' + std::to_string(os.minor) +
           " build " + std::to_string(os.build) + ", service pack " + service_pack(os) + ", " +
           architecture_name(os.architecture) + " (" + std::to_string(os.architecture) + ")\n";
  }
  if (report.date) {
    out += "  date:       " + terminal_quoted(*report.date);
    if (report.utc_offset_minutes)
      out += " (UTC" + signed_minutes(*report.utc_offset_minutes) + " min)";
    out += '\n';
  }
  if (report.utc) {
    out += "  date at offset, as UTC: " + *report.utc +
           " (Date less its offset: UTC unless daylight time was in force)\n";
  }
  if (std::optional<std::string> mtime = mtime_text(file))
    out += "  mtime:      " + *mtime + " (the file's, UTC)\n";
  if (report.lcid) {
    out += "  locale:     " + std::to_string(*report.lcid) + ' ' +
           report.locale_name.value_or("(no name)") + '\n';
  }
  if (report.id)
    out += "  id:         " + terminal_quoted(*report.id) + (report.id_cut ? " (cut)" : "") + '\n';
  if (report.cipher) {
    out += std::string("  cipher:     ") + *report.cipher +
           (*report.cipher == 'R' ? " (RC4)" : " (XOR mask)") + '\n';
  }
  if (report.payload) {
    // Appended in place: a large payload is not copied once more.
    if (report.payload_is_utf8) {
      out += "  payload:    ";
      append_terminal_quoted(out, *report.payload);
    } else {
      out += "  payload:    not UTF-8, bytes ";
      append_upper_hex(out, *report.payload);
    }
    out += '\n';
  }
}

const char kCsvHeader[] =
    "file,file_bytes,size,mtime,ok,codes,version,os_major,os_minor,os_build,service_pack,"
    "architecture,"
    "architecture_name,"
    "date,date_at_offset_utc,utc_offset_minutes,lcid,locale_name,id,id_cut,cipher,payload,payload_"
    "hex,sum,computed_sum\n";

std::string csv_row(const CheckedFile& file) {
  const RecordReport& report = file.report;
  const std::optional<OsVersion>& os = report.os;
  auto text = [](const std::optional<std::string>& value) {
    return value ? csv_field(*value) : std::string();
  };
  std::string fields[] = {
      csv_field(file.path),
      text(file_bytes(file.path)),
      csv_number(file.size),
      text(mtime_text(file)),
      report.ok() ? "true" : "false",
      finding_codes(report),
      text(report.version),
      os ? std::to_string(os->major) : "",
      os ? std::to_string(os->minor) : "",
      os ? std::to_string(os->build) : "",
      os ? service_pack(*os) : "",
      os ? std::to_string(os->architecture) : "",
      os ? architecture_name(os->architecture) : "",
      text(report.date),
      text(report.utc),
      csv_number(report.utc_offset_minutes),
      csv_number(report.lcid),
      text(report.locale_name),
      text(report.id),
      report.id ? (report.id_cut ? "true" : "false") : "",
      report.cipher ? std::string(1, *report.cipher) : "",
      report.payload && report.payload_is_utf8 ? csv_field(*report.payload) : "",
      report.payload && !report.payload_is_utf8 ? upper_hex(*report.payload) : "",
      text(report.sum),
      text(report.computed_sum),
  };
  std::string row;
  for (const std::string& field : fields) {
    if (&field != &fields[0]) row += ',';
    row += field;
  }
  return row + '\n';
}

}  // namespace ktq
