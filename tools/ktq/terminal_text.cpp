#include "terminal_text.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace ktq {
namespace {

enum class Style { kName, kQuoted, kMessage };

const char kHexDigits[] = "0123456789ABCDEF";

// Unicode's Bidi_Control characters, and the line and paragraph separators.
bool is_layout_control(UChar32 c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

bool acts_on_terminal(UChar32 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_layout_control(c); }

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 15];
}

void append_code_point_escape(std::string& out, UChar32 c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 15];
}

// The short escape of a C0 control, or nothing.
const char* short_escape(UChar32 c, Style style) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return style == Style::kQuoted ? "\\b" : nullptr;
    case '\f': return style == Style::kQuoted ? "\\f" : nullptr;
    default: return nullptr;
  }
}

void append_control(std::string& out, UChar32 c, Style style) {
  if (const char* escape = short_escape(c, style)) {
    out += escape;
  } else if (c < 0x80 && style != Style::kQuoted) {
    append_byte_escape(out, static_cast<unsigned char>(c));
  } else {
    append_code_point_escape(out, c);
  }
}

void append_escaped(std::string& out, std::string_view text, Style style) {
  auto bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  out.reserve(out.size() + text.size());
  for (int32_t n = 0; n < length;) {
    int32_t start = n;
    UChar32 c;
    U8_NEXT(bytes, n, length, c);
    if (c < 0) {
      if (style == Style::kQuoted) out += "\xEF\xBF\xBD";
      else for (int32_t k = start; k < n; ++k) append_byte_escape(out, bytes[k]);
    } else if (acts_on_terminal(c)) {
      append_control(out, c, style);
    } else if (c == '\\' && style != Style::kMessage) {
      out += "\\\\";
    } else if (c == '"' && style == Style::kQuoted) {
      out += "\\\"";
    } else {
      out.append(text, static_cast<size_t>(start), static_cast<size_t>(n - start));
    }
  }
}

}  // namespace

std::string terminal_name(std::string_view name) {
  std::string out;
  append_escaped(out, name, Style::kName);
  return out;
}

void append_terminal_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, Style::kQuoted);
  out += '"';
}

std::string terminal_quoted(std::string_view text) {
  std::string out;
  append_terminal_quoted(out, text);
  return out;
}

std::string terminal_safe(std::string_view text) {
  std::string out;
  append_escaped(out, text, Style::kMessage);
  return out;
}

}  // namespace ktq
