#include "terminal_text.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace ktq {
namespace {

// kJsonField writes JSON as the JSON library does, \u escapes in lower case.
enum class Style { kName, kQuoted, kMessage, kJson, kJsonField };

const char kHexDigits[] = "0123456789ABCDEF";
const char kLowerHexDigits[] = "0123456789abcdef";

// Unicode's Bidi_Control characters, and the line and paragraph separators.
bool is_layout_control(UChar32 c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

bool acts_on_terminal(UChar32 c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_layout_control(c);
}

// What the style writes as an escape; JSON itself needs only C0 controls escaped.
bool needs_escape(UChar32 c, Style style) {
  return style == Style::kJson || style == Style::kJsonField ? c < 0x20 : acts_on_terminal(c);
}

bool quotes(Style style) {
  return style == Style::kQuoted || style == Style::kJson || style == Style::kJsonField;
}

// An escape of at most six characters.
struct Escape {
  char text[8];
  size_t size = 0;

  void add(const char* part) {
    while (*part != '\0') text[size++] = *part++;
  }
  void add_hex(uint32_t value, int digits, const char* table = kHexDigits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      text[size++] = table[(value >> shift) & 15];
  }
};

Escape code_point_escape(UChar32 c, Style style) {
  Escape escape;
  escape.add("\\u");
  escape.add_hex(static_cast<uint32_t>(c), 4,
                 style == Style::kJsonField ? kLowerHexDigits : kHexDigits);
  return escape;
}

// The escapes of the ASCII characters that need one in a style, made once.
struct AsciiEscapes {
  Escape of[128];

  explicit AsciiEscapes(Style style) {
    for (UChar32 c = 0; c < 128; ++c) {
      Escape& escape = of[c];
      const char* letter = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
      if (quotes(style) && letter == nullptr)
        letter = c == '\b' ? "\\b" : c == '\f' ? "\\f" : nullptr;
      if (letter != nullptr) {
        escape.add(letter);
      } else if (quotes(style)) {
        escape = code_point_escape(c, style);
      } else {
        escape.add("\\x");
        escape.add_hex(static_cast<uint32_t>(c), 2);
      }
    }
  }
};

// The escape of a character that needs one.
const Escape& control_escape(UChar32 c, Style style, Escape& scratch) {
  static const AsciiEscapes kEscapes[] = {AsciiEscapes(Style::kName), AsciiEscapes(Style::kQuoted),
                                          AsciiEscapes(Style::kMessage), AsciiEscapes(Style::kJson),
                                          AsciiEscapes(Style::kJsonField)};
  if (c < 128) return kEscapes[static_cast<int>(style)].of[c];
  scratch = code_point_escape(c, style);
  return scratch;
}

// The bytes that stay as they are in every style without a closer look:
// printable ASCII but the backslash and the quote. A table, since every
// byte of every name and field written is looked up in it.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '\\' && c != '"';
  }
};
constexpr PlainBytes kPlainBytes;

// Whether all eight bytes of `word` are plain (see PlainBytes): none at or
// above 0x7F, none below 0x20, no backslash and no quote. Each test is the
// usual "some byte is zero" bit trick, exact as a whole.
bool all_plain(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  auto has_zero = [](uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  bool below_space = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  return (word & kHighs) == 0 && !below_space && !has_zero(word ^ (kOnes * 0x7F)) &&
         !has_zero(word ^ (kOnes * '\\')) && !has_zero(word ^ (kOnes * '"'));
}

// Walks the text and hands `sink` its pieces in order: sink.keep(begin,
// end) for bytes that stay as they are, sink.put(text, size) for escapes.
// Runs of plain bytes are handed over whole.
template <class Sink>
void escape_pieces(std::string_view text, Style style, Sink& sink) {
  auto bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t kept_from = 0;
  auto replace = [&](int32_t begin, int32_t end, const char* escape, size_t size) {
    sink.keep(static_cast<size_t>(kept_from), static_cast<size_t>(begin));
    sink.put(escape, size);
    kept_from = end;
  };
  for (int32_t n = 0; n < length;) {
    // Eight plain bytes at a time, then one at a time up to the next that
    // needs a closer look.
    uint64_t word;
    if (length - n >= 8 && (std::memcpy(&word, bytes + n, 8), all_plain(word))) {
      n += 8;
      continue;
    }
    if (kPlainBytes.plain[bytes[n]]) {
      ++n;
      continue;
    }
    int32_t start = n;
    UChar32 c;
    U8_NEXT(bytes, n, length, c);
    if (c < 0 && quotes(style)) {
      replace(start, n, "\xEF\xBF\xBD", 3);
    } else if (c < 0) {
      for (int32_t k = start; k < n; ++k) {
        Escape escape;
        escape.add("\\x");
        escape.add_hex(bytes[k], 2);
        replace(k, k + 1, escape.text, escape.size);
      }
    } else if (needs_escape(c, style)) {
      Escape scratch;
      const Escape& escape = control_escape(c, style, scratch);
      replace(start, n, escape.text, escape.size);
    } else if (c == '\\' && style != Style::kMessage) {
      replace(start, n, "\\\\", 2);
    } else if (c == '"' && quotes(style)) {
      replace(start, n, "\\\"", 2);
    }
  }
  sink.keep(static_cast<size_t>(kept_from), text.size());
}

void append_escaped(std::string& out, std::string_view text, Style style) {
  // A large text is measured first, so that it is written into one
  // allocation; a short one, as almost every field is, goes in one pass.
  constexpr size_t kMeasuredFrom = 4096;
  if (text.size() >= kMeasuredFrom) {
    struct Counter {
      size_t size = 0;
      void keep(size_t begin, size_t end) { size += end - begin; }
      void put(const char*, size_t length) { size += length; }
    } counter;
    escape_pieces(text, style, counter);
    // With room for the few bytes that usually follow, so that a large text
    // is not copied again on the next append.
    out.reserve(out.size() + counter.size + 256);
  }
  struct Writer {
    std::string& out;
    std::string_view text;
    void keep(size_t begin, size_t end) { out.append(text.data() + begin, end - begin); }
    void put(const char* escape, size_t length) { out.append(escape, length); }
  } writer{out, text};
  escape_pieces(text, style, writer);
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

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, Style::kJson);
  out += '"';
}

void append_json_field(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, Style::kJsonField);
  out += '"';
}

std::string terminal_safe(std::string_view text) {
  std::string out;
  append_escaped(out, text, Style::kMessage);
  return out;
}

}  // namespace ktq
