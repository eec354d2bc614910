#include "record_reader.h"

#include <expat.h>
#include <unicode/uloc.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <type_traits>
#include <unordered_map>

#include "civil_time.h"
#include "hex_text.h"
#include "crypto_primitives.h"

namespace ktq {
namespace {

constexpr std::string_view kHeaderStart =
    R"(<?xml version="1.0" encoding="utf-8"?><KestrinLumoApplication SUM=")";
constexpr std::string_view kHeaderEnd = "\">";
constexpr std::string_view kFooter = "</KestrinLumoApplication>";
constexpr std::string_view kRootStart = "<KestrinLumoApplication";
constexpr size_t kSumDigits = 32;
// A message quotes at most this much of a field, and less of a damaged header.
constexpr size_t kShownBytes = 32;
constexpr size_t kShownHeaderBytes = 8;
constexpr std::string_view kExpectedVersion = "3.2";

enum Piece { kVersion, kOsVersion, kDate, kLocale, kId, kEncrypted, kPieceCount };
constexpr std::array<std::string_view, kPieceCount> kPieceNames = {
    "Version", "OSVersion", "Date", "Locale", "ID", "Encrypted"};

// One element of the body as it stands in the file.
struct Element {
  std::string_view name;
  std::string_view attributes;  // everything between the name and '>'
  std::string_view content;
  bool closed = false;   // its end tag was there in full
  size_t offset = 0;     // file offset of its '<'
  bool decoded = false;  // content is the XML text, not the bytes as they stand
};

// The body's pieces as they are found, held against their fixed order.
struct PieceOrder {
  std::array<std::optional<Element>, kPieceCount> found;
  size_t next = 0;  // the piece expected next
};

// The body as expat reads it: the pieces' text with references, CDATA and
// comments as XML has them, and what is wrong with its structure, in the
// order found. Only the six pieces' text is kept.
struct XmlBody {
  PieceOrder order;
  std::array<std::string, kPieceCount> texts, attributes;
  RecordReport structure;          // its findings only
  int depth = 0;                   // of the element being read; the root is 1
  std::optional<size_t> piece;     // the piece being read, at depth 2
  std::string parent;              // the name of the element at depth 2
  std::optional<size_t> stray_at;  // offset of text outside the pieces
  std::string stray;               // its first bytes, for the message
};

// Keeps the finding while fewer than kMaxListedFindings are kept, and only
// counts it after that. `message` is the text or a function that makes it,
// so that findings past the limit cost no formatting.
template <class Message>
void add_finding(RecordReport& report, std::string_view code, Message&& message) {
  if (report.findings.size() >= kMaxListedFindings) {
    ++report.unlisted_findings;
    return;
  }
  if constexpr (std::is_invocable_v<Message>) {
    report.findings.push_back(Finding{code, message()});
  } else {
    report.findings.push_back(Finding{code, std::string(message)});
  }
}

// The offset of the first `needle` at or after `from`, or npos. glibc's
// memmem takes time linear in the haystack whatever its bytes.
size_t find_text(std::string_view haystack, std::string_view needle, size_t from = 0) {
  if (from > haystack.size()) return std::string_view::npos;
  const void* found =
      memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  if (found == nullptr) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const char*>(found) - haystack.data());
}

// The offset of the last `needle`, or npos. Needles that cannot overlap
// themselves (every one used here) make this linear too.
size_t find_last_text(std::string_view haystack, std::string_view needle) {
  size_t last = std::string_view::npos;
  for (size_t at = find_text(haystack, needle); at != std::string_view::npos;
       at = find_text(haystack, needle, at + needle.size())) {
    last = at;
  }
  return last;
}

std::string at_byte(size_t offset) { return " at byte " + std::to_string(offset); }

// Quotes a piece of the file for a message: printable ASCII as is, other bytes
// as \xNN, long runs shortened.
std::string shown(std::string_view text, size_t limit = kShownBytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t n = 0; n < text.size() && n < limit; ++n) {
    auto byte = static_cast<unsigned char>(text[n]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  if (text.size() > limit) out += "...";
  return out + "\"";
}

// The value of each upper-case hex digit, and -1 for every other byte: the
// payload's digits are checked and read in one look each.
struct HexDigitValues {
  int8_t value[256] = {};
  constexpr HexDigitValues() {
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                 : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                        : int8_t{-1};
    }
  }
};
constexpr HexDigitValues kHexDigitValues;

int hex_value(char c) { return kHexDigitValues.value[static_cast<uint8_t>(c)]; }

bool is_upper_hex(char c) { return hex_value(c) >= 0; }

bool is_utf8(std::string_view text) {
  auto bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  for (int32_t n = 0; n < length;) {
    // ASCII, as most payloads are, needs no decoding.
    if (bytes[n] < 0x80) {
      ++n;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, n, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Unsigned decimal as printed by "%d": digits only, no leading zero.
bool parse_decimal(std::string_view text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= max;
}

// expat's allocations, counted so that one check may add at most
// kXmlMemoryBudget to what its parser already holds. expat's allocation
// functions take no context, and a check runs on one thread from start to
// end, so the count is kept per thread.
thread_local size_t xml_memory_used = 0;
thread_local size_t xml_memory_limit = 0;

struct alignas(std::max_align_t) BlockHeader {
  size_t size;
};

BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }

void* counted_malloc(size_t size) {
  if (size > xml_memory_limit - xml_memory_used) return nullptr;
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  xml_memory_used += size;
  return header + 1;
}

void counted_free(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = header_of(block);
  xml_memory_used -= header->size;
  std::free(header);
}

void* counted_realloc(void* block, size_t size) {
  if (block == nullptr) return counted_malloc(size);
  size_t old_size = header_of(block)->size;
  if (size > old_size && size - old_size > xml_memory_limit - xml_memory_used) return nullptr;
  auto* header =
      static_cast<BlockHeader*>(std::realloc(header_of(block), sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  xml_memory_used = xml_memory_used - old_size + size;
  return header + 1;
}

// A parser kept holding more than this after a check is made anew, so that
// one large record does not keep its memory for the rest of the run.
constexpr size_t kKeptParserMemory = size_t{256} << 10;

// One parser per thread, reset between files: making one costs more than
// checking a small record (a dozen allocations and a getrandom call for the
// salt of its hash tables). The salt is drawn once per thread and stays
// secret like the one expat draws itself.
struct ThreadParser {
  XML_Parser parser = nullptr;
  unsigned long salt = 0;

  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;
  ThreadParser() {
    std::random_device random;
    while (salt == 0)
      salt = static_cast<unsigned long>(random()) << 32 ^ static_cast<unsigned long>(random());
  }
  ~ThreadParser() {
    if (parser != nullptr) XML_ParserFree(parser);
  }
};

// The thread's parser, ready for a new document; null when none can be made.
XML_Parser fresh_parser() {
  static const XML_Memory_Handling_Suite kCounted = {counted_malloc, counted_realloc, counted_free};
  thread_local ThreadParser kept;
  if (kept.parser != nullptr &&
      (xml_memory_used > kKeptParserMemory || XML_ParserReset(kept.parser, nullptr) != XML_TRUE)) {
    XML_ParserFree(kept.parser);
    kept.parser = nullptr;
  }
  xml_memory_limit = xml_memory_used + kXmlMemoryBudget;
  if (kept.parser == nullptr) kept.parser = XML_ParserCreate_MM(nullptr, &kCounted, nullptr);
  if (kept.parser != nullptr) XML_SetHashSalt(kept.parser, kept.salt);
  return kept.parser;
}

std::optional<size_t> place_element(const Element& element, PieceOrder& order,
                                    RecordReport& report);

void flush_stray_text(XmlBody& body) {
  if (!body.stray_at) return;
  add_finding(body.structure, "stray_content", [&] {
    return "unexpected text " + shown(body.stray, kShownBytes) + " in the body" +
           at_byte(*body.stray_at);
  });
  body.stray_at.reset();
  body.stray.clear();
}

// What the handlers read: expat passes them its user data alone, and the
// byte offsets of the findings come from the parser.
struct XmlReading {
  XML_Parser parser;
  XmlBody* body;
};

// A child of the root is placed as the hand reading places it; deeper
// elements belong to no piece.
void XMLCALL xml_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& reading = *static_cast<XmlReading*>(data);
  XmlBody& body = *reading.body;
  ++body.depth;
  if (body.depth == 1) return;
  flush_stray_text(body);
  std::string_view element_name(name);
  if (body.depth > 2) {
    add_finding(body.structure, "unknown_element", [&] {
      return "unexpected element <" + std::string(element_name.substr(0, kShownBytes)) +
             (element_name.size() > kShownBytes ? "...>" : ">") + " inside <" + body.parent + ">" +
             at_byte(static_cast<size_t>(XML_GetCurrentByteIndex(reading.parser)));
    });
    return;
  }
  body.parent = std::string(element_name.substr(0, kShownBytes));
  std::string attribute_text;
  for (const XML_Char** at = attributes; *at != nullptr; at += 2)
    attribute_text += std::string(" ") + at[0] + "=\"" + at[1] + "\"";
  Element element;
  element.name = element_name;
  element.attributes = attribute_text;
  element.offset = static_cast<size_t>(XML_GetCurrentByteIndex(reading.parser));
  element.decoded = true;
  std::optional<size_t> placed = place_element(element, body.order, body.structure);
  if (placed) {
    body.piece = placed;
    body.attributes[*placed] = std::move(attribute_text);
  }
}

void XMLCALL xml_end(void* data, const XML_Char* /*name*/) {
  XmlBody& body = *static_cast<XmlReading*>(data)->body;
  if (body.depth == 2 && body.piece) {
    body.order.found[*body.piece]->closed = true;
    body.piece.reset();
  }
  if (body.depth <= 2) flush_stray_text(body);
  --body.depth;
}

// Text in a piece is its content; text between the pieces is stray, and only
// its start is kept for the message.
void XMLCALL xml_text(void* data, const XML_Char* text, int length) {
  auto& reading = *static_cast<XmlReading*>(data);
  XmlBody& body = *reading.body;
  auto size = static_cast<size_t>(length);
  if (body.depth == 2 && body.piece) {
    body.texts[*body.piece].append(text, size);
  } else if (body.depth == 1) {
    if (!body.stray_at)
      body.stray_at = static_cast<size_t>(XML_GetCurrentByteIndex(reading.parser));
    if (body.stray.size() <= kShownBytes)
      body.stray.append(text, std::min(size, kShownBytes + 1 - body.stray.size()));
  }
}

// Feeds the file to expat in slices, since expat counts lengths in int and
// copies what it is given into a buffer of its own. With `body`, expat's
// reading of the body is kept there; it holds only when the file is
// well-formed, which the result says.
bool check_xml(std::string_view bytes, RecordReport& report, XmlBody* body) {
  XML_Parser parser = fresh_parser();
  if (parser == nullptr) {
    add_finding(report, "internal", "cannot create an XML parser");
    return false;
  }
  XmlReading reading{parser, body};
  if (body != nullptr) {
    XML_SetUserData(parser, &reading);
    XML_SetElementHandler(parser, xml_start, xml_end);
    XML_SetCharacterDataHandler(parser, xml_text);
  }
  constexpr size_t kSlice = 1 << 20;
  size_t done = 0;
  bool well_formed = true;
  do {
    size_t size = std::min(kSlice, bytes.size() - done);
    bool last = done + size == bytes.size();
    if (XML_Parse(parser, bytes.data() + done, static_cast<int>(size), last) == XML_STATUS_ERROR) {
      well_formed = false;
      break;
    }
    done += size;
  } while (done < bytes.size());
  if (!well_formed) {
    auto at = static_cast<size_t>(XML_GetCurrentByteIndex(parser));
    if (XML_GetErrorCode(parser) == XML_ERROR_NO_MEMORY) {
      add_finding(report, "xml_too_complex",
                  "the XML check stopped" + at_byte(at) + ": parsing needs more than " +
                      std::to_string(kXmlMemoryBudget >> 20) +
                      " MiB, which no record does (deep nesting or huge names)");
    } else {
      add_finding(
          report, "not_xml",
          "not well-formed XML" + at_byte(at) + ": " + XML_ErrorString(XML_GetErrorCode(parser)));
    }
  }
  return well_formed;
}

// The bytes that may stand in the content of a plain record's element:
// letters, digits and the punctuation of the fields, none of which is
// markup in XML (no '<', '&', ']' or quote) or needs a character check.
// A table, since every byte of every record's fields is looked up in it.
struct PlainContentBytes {
  bool allowed[256] = {};
  constexpr PlainContentBytes() {
    for (int c = 0; c < 256; ++c) {
      allowed[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == ':' || c == '+' || c == '{' || c == '}' ||
                   c == '_' || c == ' ';
    }
  }
};
constexpr PlainContentBytes kPlainContentBytes;

bool is_plain_content_byte(char c) { return kPlainContentBytes.allowed[static_cast<uint8_t>(c)]; }

// Reads "<Name ATTRIBUTES>content</Name>" at `at`, the content plain, into
// `element`.
bool read_plain_element(std::string_view bytes, size_t& at, std::string_view name,
                        std::string_view attributes, Element& element) {
  auto take = [&](std::string_view text) {
    if (bytes.size() - at < text.size() || bytes.compare(at, text.size(), text) != 0) return false;
    at += text.size();
    return true;
  };
  size_t start = at;
  if (!take("<") || !take(name) || !take(attributes) || !take(">")) return false;
  size_t content = at;
  while (at < bytes.size() && is_plain_content_byte(bytes[at])) ++at;
  element.name = name;
  element.attributes = bytes.substr(start + 1 + name.size(), attributes.size());
  element.content = bytes.substr(content, at - content);
  element.closed = true;
  element.offset = start;
  element.decoded = false;
  return take("</") && take(name) && take(">");
}

// The six pieces of a record in exactly the form the library writes (see
// is_plain_record_xml), as the hand reading would find and place them;
// nothing for any other record.
std::optional<PieceOrder> plain_record_pieces(std::string_view bytes) {
  if (bytes.size() < kHeaderStart.size() || bytes.compare(0, kHeaderStart.size(), kHeaderStart))
    return std::nullopt;
  size_t at = kHeaderStart.size();
  for (size_t end = at + kSumDigits; at < end; ++at) {
    if (at >= bytes.size() || !is_upper_hex(bytes[at])) return std::nullopt;
  }
  if (bytes.substr(at, kHeaderEnd.size()) != kHeaderEnd) return std::nullopt;
  at += kHeaderEnd.size();
  PieceOrder order;
  for (int piece = kVersion; piece < kEncrypted; ++piece) {
    Element& element = order.found[piece].emplace();
    if (!read_plain_element(bytes, at, kPieceNames[piece], "", element)) return std::nullopt;
  }
  size_t encrypted = at;
  Element& element = order.found[kEncrypted].emplace();
  if (!read_plain_element(bytes, at, kPieceNames[kEncrypted], " C=\"R\"", element) &&
      !read_plain_element(bytes, at = encrypted, kPieceNames[kEncrypted], " C=\"X\"", element)) {
    return std::nullopt;
  }
  if (bytes.substr(at) != kFooter) return std::nullopt;
  order.next = kPieceCount;
  return order;
}

// The offset of the first byte where `bytes` and `expected` differ.
size_t first_difference(std::string_view bytes, std::string_view expected) {
  size_t n = 0;
  while (n < bytes.size() && n < expected.size() && bytes[n] == expected[n]) ++n;
  return n;
}

// Checks the header and returns where the body starts, or nothing when no
// body can be located at all. A file that holds no root start tag is no
// record, and none of its bytes are quoted: it may be anything at all.
std::optional<size_t> read_header(std::string_view bytes, RecordReport& report) {
  if (bytes.substr(0, kHeaderStart.size()) != kHeaderStart) {
    size_t root = find_text(bytes, kRootStart);
    if (root == std::string_view::npos) {
      add_finding(report, "bad_header",
                  "header does not match the record header, and the file holds no " +
                      std::string(kRootStart) +
                      " element: it is no record (its bytes are not quoted)");
      return std::nullopt;
    }
    size_t differs = first_difference(bytes, kHeaderStart);
    add_finding(report, "bad_header", [&] {
      return "header does not match " + std::string(kHeaderStart) + "...\">" + at_byte(differs) +
             ", where the file has " +
             shown(bytes.substr(differs, kShownHeaderBytes), kShownHeaderBytes);
    });
    // Try to decode a body behind a damaged header anyway.
    size_t close = bytes.find('>', root);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  size_t begin = kHeaderStart.size();
  size_t quote = bytes.find('"', begin);
  if (quote == std::string_view::npos) {
    add_finding(report, "truncated", "header is cut: the SUM attribute has no closing quote");
    return std::nullopt;
  }
  std::string_view sum = bytes.substr(begin, quote - begin);
  if (sum.size() == kSumDigits && std::all_of(sum.begin(), sum.end(), is_upper_hex)) {
    report.sum = std::string(sum);
  } else {
    add_finding(report, "bad_sum",
                [&] { return "SUM " + shown(sum) + " is not 32 upper-case hex digits"; });
  }
  if (quote + kHeaderEnd.size() > bytes.size()) {
    add_finding(report, "truncated", "the file ends inside the header" + at_byte(bytes.size()));
    return std::nullopt;
  }
  if (bytes.substr(quote, kHeaderEnd.size()) != kHeaderEnd) {
    add_finding(report, "bad_header",
                "header does not end with \"> after the SUM" + at_byte(quote));
    size_t close = bytes.find('>', quote);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  return quote + kHeaderEnd.size();
}

// Finds the end of the body; *complete says whether a footer delimits it.
size_t find_body_end(std::string_view bytes, size_t body_begin, bool* complete,
                     RecordReport& report) {
  *complete = true;
  if (bytes.size() >= body_begin + kFooter.size() &&
      bytes.substr(bytes.size() - kFooter.size()) == kFooter) {
    return bytes.size() - kFooter.size();
  }
  size_t footer = find_last_text(bytes, kFooter);
  if (footer != std::string_view::npos && footer >= body_begin) {
    size_t extra = bytes.size() - footer - kFooter.size();
    add_finding(report, "trailing_bytes",
                std::to_string(extra) + " bytes follow the footer " + std::string(kFooter) +
                    at_byte(footer + kFooter.size()));
    return footer;
  }
  *complete = false;
  add_finding(
      report, "truncated",
      "no footer: the file does not end with " + std::string(kFooter) + " (cut short or damaged)");
  return bytes.size();
}

void check_sum(std::string_view body, RecordReport& report) {
  uint8_t digest[16];
  if (!md5_digest(body.data(), body.size(), digest)) {
    add_finding(report, "internal", "cannot compute the MD5 of the body");
    return;
  }
  report.computed_sum =
      upper_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  if (report.sum && *report.sum != *report.computed_sum) {
    add_finding(report, "sum_mismatch",
                "SUM mismatch: the header says " + *report.sum + ", the body hashes to " +
                    *report.computed_sum);
  }
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// How many bytes of the end tag </name> stand at `at`.
size_t end_tag_match(std::string_view body, size_t at, std::string_view name) {
  size_t matched = 0;
  auto expected = [&](size_t n) {
    return n < 2 ? "</"[n] : n < 2 + name.size() ? name[n - 2] : '>';
  };
  while (at + matched < body.size() && matched < name.size() + 3 &&
         body[at + matched] == expected(matched)) {
    ++matched;
  }
  return matched;
}

// Reads the body's <Name attributes>content</Name> elements one at a time.
// An element whose end tag is missing, or cut short before the next
// element, is marked unclosed; text between elements is reported and
// skipped. An end tag that closes nothing or a broken start tag leaves no
// way to tell where anything after it starts: it is reported and the scan
// stops there.
class BodyScanner {
 public:
  BodyScanner(std::string_view body, size_t base) : body_(body), base_(base) {}

  // The next element, or nothing at the end of the body or where the scan stopped.
  std::optional<Element> next(RecordReport& report);
  bool stopped() const { return stopped_; }

 private:
  void stop(RecordReport& report, std::string_view what, size_t length);

  std::string_view body_;
  size_t base_;
  size_t p_ = 0;
  bool stopped_ = false;
};

void BodyScanner::stop(RecordReport& report, std::string_view what, size_t length) {
  size_t rest = body_.size() - p_;
  add_finding(report, "stray_content",
              std::string(what) + " " + shown(body_.substr(p_, length)) + at_byte(base_ + p_) +
                  "; the rest of the body (" + std::to_string(rest) + " bytes) is not read");
  stopped_ = true;
}

std::optional<Element> BodyScanner::next(RecordReport& report) {
  constexpr auto npos = std::string_view::npos;
  while (!stopped_ && p_ < body_.size()) {
    if (body_[p_] != '<') {
      size_t text_end = std::min(body_.find('<', p_), body_.size());
      add_finding(report, "stray_content", [&] {
        return "unexpected text " + shown(body_.substr(p_, text_end - p_)) + " in the body" +
               at_byte(base_ + p_);
      });
      p_ = text_end;
      continue;
    }
    if (body_.compare(p_, 2, "</") == 0) {
      size_t close = body_.find_first_of("<>", p_ + 2);
      stop(report, "unexpected end tag",
           close == npos || body_[close] == '<' ? close - p_ : close - p_ + 1);
      break;
    }
    size_t name_end = p_ + 1;
    while (name_end < body_.size() && is_name_char(body_[name_end])) ++name_end;
    size_t tag_end = body_.find_first_of("<>", p_ + 1);
    if (name_end == p_ + 1 || tag_end == npos || body_[tag_end] != '>') {
      stop(report, "malformed start tag", tag_end == npos ? npos : tag_end - p_);
      break;
    }
    Element element;
    element.offset = base_ + p_;
    element.name = body_.substr(p_ + 1, name_end - p_ - 1);
    if (tag_end > name_end && body_[tag_end - 1] == '/') {
      // An empty-element tag: the element is whole, with no content.
      element.attributes = body_.substr(name_end, tag_end - 1 - name_end);
      element.closed = true;
      p_ = tag_end + 1;
      return element;
    }
    element.attributes = body_.substr(name_end, tag_end - name_end);
    size_t content_end = std::min(body_.find('<', tag_end + 1), body_.size());
    element.content = body_.substr(tag_end + 1, content_end - tag_end - 1);
    p_ = content_end;
    size_t matched = end_tag_match(body_, p_, element.name);
    if (matched == element.name.size() + 3) {
      element.closed = true;
      p_ += matched;
    } else if (matched >= 1 && (p_ + matched == body_.size() || body_[p_ + matched] == '<')) {
      p_ += matched;  // an end tag cut short, down to its '<': the element stays unclosed
    }
    return element;
  }
  return std::nullopt;
}

// Holds the element against the pieces' order; the index of the piece it
// is, when it is kept as that piece.
std::optional<size_t> place_element(const Element& element, PieceOrder& order,
                                    RecordReport& report) {
  auto known = std::find(kPieceNames.begin(), kPieceNames.end(), element.name);
  if (known == kPieceNames.end()) {
    add_finding(report, "unknown_element", [&] {
      return "unexpected element <" + std::string(element.name.substr(0, kShownBytes)) +
             (element.name.size() > kShownBytes ? "...>" : ">") + at_byte(element.offset);
    });
    return std::nullopt;
  }
  auto index = static_cast<size_t>(known - kPieceNames.begin());
  if (index < order.next) {
    add_finding(report, "misplaced_element", [&] {
      return "<" + std::string(element.name) + "> out of order or repeated" +
             at_byte(element.offset);
    });
    return std::nullopt;
  }
  for (; order.next < index; ++order.next) {
    add_finding(report, "missing_element",
                "missing <" + std::string(kPieceNames[order.next]) + "> element before <" +
                    std::string(element.name) + ">" + at_byte(element.offset));
  }
  order.found[index] = element;
  order.found[index]->name = *known;
  order.next = index + 1;
  return index;
}

void report_missing_pieces(PieceOrder& order, RecordReport& report) {
  for (; order.next < kPieceCount; ++order.next) {
    add_finding(report, "missing_element",
                "missing <" + std::string(kPieceNames[order.next]) + "> element");
  }
}

void check_plain_element(const Element& element, RecordReport& report) {
  std::string name(element.name);
  if (!element.attributes.empty()) {
    add_finding(report, "unexpected_attributes",
                "unexpected attributes " + shown(element.attributes) + " on <" + name + ">" +
                    at_byte(element.offset));
  }
  if (!element.closed) {
    add_finding(
        report, "unclosed_element",
        "<" + name + "> has no end tag </" + name + "> (cut short)" + at_byte(element.offset));
  }
}

void decode_version(const Element& element, RecordReport& report) {
  report.version = std::string(element.content);
  if (element.content != kExpectedVersion) {
    add_finding(report, "bad_version", "Version is " + shown(element.content) + ", expected 3.2");
  }
}

std::optional<OsVersion> parse_os_version(std::string_view text) {
  if (text.substr(0, 2) != "W.") return std::nullopt;
  text.remove_prefix(2);
  uint64_t numbers[6];
  constexpr uint64_t kLimits[6] = {UINT32_MAX, UINT32_MAX, UINT32_MAX,
                                   UINT16_MAX, UINT16_MAX, UINT16_MAX};
  for (int n = 0; n < 6; ++n) {
    size_t dot = n < 5 ? text.find('.') : text.size();
    if (dot == std::string_view::npos ||
        !parse_decimal(text.substr(0, dot), kLimits[n], numbers[n])) {
      return std::nullopt;
    }
    text.remove_prefix(n < 5 ? dot + 1 : dot);
  }
  OsVersion os;
  os.major = static_cast<uint32_t>(numbers[0]);
  os.minor = static_cast<uint32_t>(numbers[1]);
  os.build = static_cast<uint32_t>(numbers[2]);
  os.service_pack_major = static_cast<uint32_t>(numbers[3]);
  os.service_pack_minor = static_cast<uint32_t>(numbers[4]);
  os.architecture = static_cast<uint32_t>(numbers[5]);
  return os;
}

void decode_os_version(const Element& element, RecordReport& report) {
  report.os = parse_os_version(element.content);
  if (!report.os) {
    add_finding(report, "bad_os_version",
                "OSVersion " + shown(element.content) +
                    " is not W.major.minor.build.spmajor.spminor.architecture");
  }
}

int days_in_month(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The writer prints the zone's base bias as two-digit hours and minutes, so
// hours above 23 and minutes above 59 come from no writer.
constexpr int kMaxOffsetHours = 23;
constexpr int kMaxOffsetMinutes = 59;
constexpr int64_t kSecondsPerDay = 86'400;

enum class DateFault { kNone, kForm, kOffset, kYears };

struct DateFields {
  DateFault fault = DateFault::kForm;
  int offset_minutes = 0;   // positive east of UTC
  int64_t utc_seconds = 0;  // since 1970-01-01T00:00:00Z
};

// Whether the time lies in the years 0001 to 9999, UTC.
bool in_four_digit_years(int64_t utc_seconds) {
  static const int64_t kFirst = days_from_civil(1, 1, 1) * kSecondsPerDay;
  static const int64_t kEnd = days_from_civil(10000, 1, 1) * kSecondsPerDay;
  return utc_seconds >= kFirst && utc_seconds < kEnd;
}

// "YYYY-MM-DDTHH:MM:SS+HH:MM", checked to be a real date and time whose
// offset a writer can print and which stays within years 0001 to 9999 once
// the offset is applied.
DateFields parse_date(std::string_view text) {
  DateFields fields;
  constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd?dd:dd";
  if (text.size() != kPattern.size()) return fields;
  for (size_t n = 0; n < text.size(); ++n) {
    char want = kPattern[n];
    bool fits = want == 'd'   ? text[n] >= '0' && text[n] <= '9'
                : want == '?' ? text[n] == '+' || text[n] == '-'
                              : text[n] == want;
    if (!fits) return fields;
  }
  auto number = [text](size_t at, size_t digits) {
    int value = 0;
    for (size_t n = at; n < at + digits; ++n) value = value * 10 + (text[n] - '0');
    return value;
  };
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  int offset_hours = number(20, 2), offset_minutes = number(23, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return fields;
  }
  if (offset_hours > kMaxOffsetHours || offset_minutes > kMaxOffsetMinutes) {
    fields.fault = DateFault::kOffset;
    return fields;
  }
  int offset = offset_hours * 60 + offset_minutes;
  fields.offset_minutes = text[19] == '-' ? -offset : offset;
  int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  fields.utc_seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second -
                       int64_t{fields.offset_minutes} * 60;
  fields.fault =
      year >= 1 && in_four_digit_years(fields.utc_seconds) ? DateFault::kNone : DateFault::kYears;
  return fields;
}

void decode_date(const Element& element, RecordReport& report) {
  report.date = std::string(element.content);
  DateFields fields = parse_date(element.content);
  switch (fields.fault) {
    case DateFault::kNone:
      break;
    case DateFault::kForm:
      add_finding(report, "bad_date",
                  "Date " + shown(element.content) + " is not YYYY-MM-DDTHH:MM:SS+HH:MM");
      return;
    case DateFault::kOffset:
      add_finding(report, "bad_date",
                  "Date " + shown(element.content) +
                      " has an offset no writer prints (hours above 23 or minutes above 59)");
      return;
    case DateFault::kYears:
      add_finding(report, "bad_date",
                  "Date " + shown(element.content) +
                      " lies outside the years 0001 to 9999, as written or as UTC");
      return;
  }
  report.utc_offset_minutes = fields.offset_minutes;
  report.utc_seconds = fields.utc_seconds;
  report.utc = format_utc_seconds(fields.utc_seconds);
}

// ICU's name for an LCID, looked up once per thread and LCID: a fleet's
// records share a handful, and there are at most 65,536.
const std::optional<std::string>& locale_name_of(uint32_t lcid) {
  thread_local std::unordered_map<uint32_t, std::optional<std::string>> names;
  auto [entry, added] = names.try_emplace(lcid);
  if (added) {
    char name[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uloc_getLocaleForLCID(lcid, name, sizeof name, &status);
    if (status == U_ZERO_ERROR && length > 0)
      entry->second = std::string(name, static_cast<size_t>(length));
  }
  return entry->second;
}

void decode_locale(const Element& element, RecordReport& report) {
  uint64_t lcid = 0;
  if (!parse_decimal(element.content, UINT16_MAX, lcid)) {
    add_finding(report, "bad_locale",
                "Locale " + shown(element.content) + " is not a decimal LCID from 0 to 65535");
    return;
  }
  report.lcid = static_cast<uint32_t>(lcid);
  report.locale_name = locale_name_of(*report.lcid);
}

void decode_id(const Element& element, RecordReport& report) {
  std::string_view id = element.content;
  report.id_cut = !element.closed;
  if (id.size() > kMaxIdBytes) {
    add_finding(report, "long_id",
                "ID is " + std::to_string(id.size()) + " bytes, longer than the " +
                    std::to_string(kMaxIdBytes) + " the library writes; its first " +
                    std::to_string(kMaxIdBytes) + " at most are kept" + at_byte(element.offset));
    size_t end = kMaxIdBytes;
    while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) --end;
    id = id.substr(0, end);
    report.id_cut = true;
  }
  report.id = std::string(id);
}

// Reads the hex content into bytes; empty on any fault, which is reported.
std::optional<std::string> read_hex(const Element& element, RecordReport& report) {
  std::string_view hex = element.content;
  if (hex.size() % 2 != 0) {
    add_finding(
        report, "bad_hex",
        "Encrypted content has an odd number of hex digits (" + std::to_string(hex.size()) + ")");
    return std::nullopt;
  }
  size_t content_offset = element.offset + 1 + element.name.size() + element.attributes.size() + 1;
  std::string bytes(hex.size() / 2, '\0');
  for (size_t n = 0; n < bytes.size(); ++n) {
    int high = hex_value(hex[2 * n]), low = hex_value(hex[2 * n + 1]);
    if ((high | low) < 0) {
      size_t bad = high < 0 ? 2 * n : 2 * n + 1;
      add_finding(report, "bad_hex",
                  "bad hex digit " + shown(hex.substr(bad, 1)) + " in the Encrypted content" +
                      (element.decoded ? " (character " + std::to_string(bad) +
                                             " of its text, after references)"
                                       : at_byte(content_offset + bad)));
      return std::nullopt;
    }
    bytes[n] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}

// Undoes RC4 ("R") or the repeated 16-byte mask ("X"), both keyed with the
// MD5 of the key text.
bool decipher(char cipher, std::string_view key_text, std::string& bytes) {
  uint8_t digest[16];
  if (!md5_digest(key_text.data(), key_text.size(), digest)) return false;
  auto data = reinterpret_cast<uint8_t*>(bytes.data());
  if (cipher == 'R') {
    Rc4State state;
    rc4_init(&state, digest, sizeof digest);
    rc4_apply(&state, data, bytes.size());
  } else {
    for (size_t n = 0; n < bytes.size(); ++n) data[n] ^= digest[n % 16];
  }
  return true;
}

void decode_encrypted(const Element& element, const Element* date, RecordReport& report) {
  if (element.attributes == " C=\"R\"" || element.attributes == " C=\"X\"") {
    report.cipher = element.attributes[4];
  } else {
    add_finding(report, "unknown_cipher",
                "unknown cipher: <Encrypted" + shown(element.attributes) +
                    "> needs C=\"R\" or C=\"X\"" + at_byte(element.offset));
  }
  if (!element.closed) {
    add_finding(report, "unclosed_element",
                "<Encrypted> has no end tag </Encrypted> (cut short)" + at_byte(element.offset));
  }
  std::optional<std::string> bytes = read_hex(element, report);
  if (!bytes || !report.cipher) return;
  if (date == nullptr) {
    add_finding(report, "no_key",
                "the payload cannot be deciphered: no <Date> element holds its key");
    return;
  }
  if (!decipher(*report.cipher, date->content, *bytes)) {
    add_finding(report, "internal", "cannot compute the MD5 of the payload's key");
    return;
  }
  report.payload_is_utf8 = is_utf8(*bytes);
  if (!report.payload_is_utf8) {
    add_finding(report, "payload_not_utf8",
                "the deciphered payload is not valid UTF-8 (wrong key or damaged content)");
  }
  report.payload = std::move(*bytes);
}

void decode_pieces(const PieceOrder& order, RecordReport& report) {
  const auto& pieces = order.found;
  for (int piece = kVersion; piece < kEncrypted; ++piece) {
    if (pieces[piece]) check_plain_element(*pieces[piece], report);
  }
  if (pieces[kVersion]) decode_version(*pieces[kVersion], report);
  if (pieces[kOsVersion]) decode_os_version(*pieces[kOsVersion], report);
  if (pieces[kDate]) decode_date(*pieces[kDate], report);
  if (pieces[kLocale]) decode_locale(*pieces[kLocale], report);
  if (pieces[kId]) decode_id(*pieces[kId], report);
  if (pieces[kEncrypted])
    decode_encrypted(*pieces[kEncrypted], pieces[kDate] ? &*pieces[kDate] : nullptr, report);
}

void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Characters XML 1.0 allows, also as references.
bool is_xml_char(uint32_t code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// The character a reference "&...;" stands for, as UTF-8 in `out`; false
// for one that XML refuses or does not define without a DTD.
bool resolve_reference(std::string_view name, std::string& out) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, character] : kEntities) {
    if (name == entity) {
      out += character;
      return true;
    }
  }
  if (name.size() < 2 || name[0] != '#') return false;
  bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t code = 0;
  for (char c : digits) {
    int digit = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
    if (digit < 0) return false;
    code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
  }
  if (!is_xml_char(code)) return false;
  append_utf8(out, code);
  return true;
}

// Content as XML reads it: references replaced, and a carriage return, alone
// or before a line feed, made one line feed. A reference that XML would
// refuse stays as it is written: the file is not XML then, and says so.
std::string xml_text_of(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t n = 0; n < raw.size(); ++n) {
    if (raw[n] == '\r') {
      out += '\n';
      if (n + 1 < raw.size() && raw[n + 1] == '\n') ++n;
      continue;
    }
    size_t end = raw[n] == '&' ? raw.find(';', n + 1) : std::string_view::npos;
    // No name of a reference that XML knows is longer than "#x10FFFF".
    if (end != std::string_view::npos && end - n <= 10 &&
        resolve_reference(raw.substr(n + 1, end - n - 1), out)) {
      n = end;
      continue;
    }
    out += raw[n];
  }
  return out;
}

// The body read by hand, the pieces' text made what XML would make of it.
void decode_scanned_body(std::string_view body, size_t base, RecordReport& report) {
  BodyScanner scanner(body, base);
  PieceOrder order;
  while (std::optional<Element> element = scanner.next(report))
    place_element(*element, order, report);
  // After a stop the pieces not seen may stand in the part not read.
  if (!scanner.stopped()) report_missing_pieces(order, report);
  std::array<std::string, kPieceCount> texts;
  for (size_t piece = 0; piece < kPieceCount; ++piece) {
    std::optional<Element>& element = order.found[piece];
    if (!element || element->content.find_first_of("&\r") == std::string_view::npos) continue;
    texts[piece] = xml_text_of(element->content);
    element->content = texts[piece];
    element->decoded = true;
  }
  decode_pieces(order, report);
}

// The body as expat read it, its structure's findings where the hand
// reading would have put them.
void decode_xml_body(XmlBody& xml, RecordReport& report) {
  for (size_t piece = 0; piece < kPieceCount; ++piece) {
    if (!xml.order.found[piece]) continue;
    xml.order.found[piece]->content = xml.texts[piece];
    xml.order.found[piece]->attributes = xml.attributes[piece];
  }
  for (Finding& finding : xml.structure.findings)
    add_finding(report, finding.code, std::move(finding.message));
  report.unlisted_findings += xml.structure.unlisted_findings;
  report_missing_pieces(xml.order, report);
  decode_pieces(xml.order, report);
}

}  // namespace

const FindingCode kFindingCodes[] = {
    {"unreadable", true,
     "the file could not be opened, examined or read, or changed while it was read"},
    {"not_regular_file", true, "the path names a device, pipe, socket or other non-file"},
    {"symbolic_link", true,
     "the path is or passes through a symbolic link, which is not followed (lists, walks)"},
    {"empty", false, "the file is empty"},
    {"too_large", false, "the file is larger than any record (64 MiB)"},
    {"not_xml", false, "the file is not well-formed XML"},
    {"xml_too_complex", false,
     "the XML check stopped: parsing needs more memory than any record (32 MiB)"},
    {"bad_header", false, "the header is not the fixed XML declaration and root start tag"},
    {"bad_sum", false, "the SUM attribute is not 32 upper-case hex digits"},
    {"sum_mismatch", false, "the SUM is not the MD5 of the body"},
    {"truncated", false, "the file ends before the footer (cut short)"},
    {"trailing_bytes", false, "bytes follow the footer"},
    {"no_body", false, "no record body could be located"},
    {"stray_content", false, "text, end tags or broken tags that belong to no element of the body"},
    {"unknown_element", false, "an element that records do not hold"},
    {"misplaced_element", false, "an element out of order or repeated"},
    {"missing_element", false, "one of Version, OSVersion, Date, Locale, ID, Encrypted is missing"},
    {"unexpected_attributes", false, "attributes on an element that takes none"},
    {"unclosed_element", false, "an element without its end tag"},
    {"bad_version", false, "Version is not 3.2"},
    {"bad_os_version", false, "OSVersion is not W. and six decimal numbers"},
    {"bad_date", false,
     "Date is not a valid YYYY-MM-DDTHH:MM:SS+HH:MM with an offset of at most 23:59, in years 0001 "
     "to 9999 as UTC too"},
    {"bad_locale", false, "Locale is not a decimal LCID from 0 to 65535"},
    {"long_id", false,
     "the ID is longer than any the library writes (123 bytes): only its start is kept"},
    {"unknown_cipher", false, "Encrypted has no C=\"R\" or C=\"X\""},
    {"bad_hex", false, "the Encrypted content is not upper-case hex digit pairs"},
    {"no_key", false, "no Date to decipher the payload with"},
    {"payload_not_utf8", false, "the deciphered payload is not UTF-8 (wrong key or damaged)"},
    {"too_many_findings", false, "more than 100 findings: the rest are counted, not listed"},
    {"internal", false, "ktq could not set up its XML parser or MD5"},
};
const size_t kFindingCodeCount = sizeof kFindingCodes / sizeof kFindingCodes[0];

std::vector<std::string_view> distinct_codes(const RecordReport& report) {
  // Every code is one of the few listed, so this is linear in the findings.
  std::vector<std::string_view> codes;
  for (const Finding& finding : report.findings) {
    if (std::find(codes.begin(), codes.end(), finding.code) == codes.end())
      codes.push_back(finding.code);
  }
  return codes;
}

bool RecordReport::input_failed() const {
  const FindingCode* end = kFindingCodes + kFindingCodeCount;
  for (const Finding& finding : findings) {
    auto listed = std::find_if(kFindingCodes, end,
                               [&](const FindingCode& code) { return code.code == finding.code; });
    if (listed != end && listed->input) return true;
  }
  return false;
}

bool is_plain_record_xml(std::string_view bytes) { return plain_record_pieces(bytes).has_value(); }

namespace {

void check_record(std::string_view bytes, bool always_xml, RecordReport& report) {
  if (bytes.empty()) {
    add_finding(report, "empty", "empty file");
    return;
  }
  if (bytes.size() > kMaxRecordSize) {
    add_finding(report, "too_large",
                "too large for a record: " + std::to_string(bytes.size()) + " bytes");
    return;
  }
  // Records as the library writes them are well-formed XML by their form
  // alone, and their bytes are their text; expat checks everything else, and
  // the fields of a well-formed one are what it reads.
  std::optional<PieceOrder> plain;
  if (!always_xml) plain = plain_record_pieces(bytes);
  std::optional<XmlBody> xml;
  if (!plain) {
    xml.emplace();
    if (!check_xml(bytes, report, &*xml)) xml.reset();
  }
  std::optional<size_t> body_begin = read_header(bytes, report);
  if (!body_begin) {
    add_finding(report, "no_body", "no record body could be located");
    return;
  }
  bool complete = false;
  size_t body_end = find_body_end(bytes, *body_begin, &complete, report);
  std::string_view body = bytes.substr(*body_begin, body_end - *body_begin);
  if (complete) check_sum(body, report);
  // A plain record's pieces were found whole and in order while its form
  // was checked: their bytes are their text, and nothing is missing.
  if (plain)
    decode_pieces(*plain, report);
  else if (xml)
    decode_xml_body(*xml, report);
  else
    decode_scanned_body(body, *body_begin, report);
}

}  // namespace

RecordReport inspect_record(std::string_view bytes, ReadingPath path) {
  RecordReport report;
  check_record(bytes, path == ReadingPath::kExpat, report);
  if (report.unlisted_findings > 0) {
    report.findings.push_back(
        Finding{"too_many_findings", std::to_string(report.unlisted_findings) +
                                         " more findings are not listed (at most " +
                                         std::to_string(kMaxListedFindings) + " are)"});
  }
  return report;
}

const char* architecture_name(uint32_t code) {
  switch (code) {
    case 0:
      return "x86";
    case 5:
      return "ARM";
    case 6:
      return "Itanium";
    case 9:
      return "x64";
    case 12:
      return "ARM64";
    default:
      return "unknown";
  }
}

std::string finding_codes(const RecordReport& report) {
  std::string codes;
  for (std::string_view code : distinct_codes(report)) {
    if (!codes.empty()) codes += ' ';
    codes += code;
  }
  return codes;
}

}  // namespace ktq
