// What text output and standard error make of names and values that would
// act on a terminal.
#include "terminal_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string kC1Csi = "\xC2\x9B";            // U+009B, a one-character CSI
const std::string kRightToLeft = "\xE2\x80\xAE";  // U+202E
const std::string kIsolate = "\xE2\x81\xA6";      // U+2066

TEST(TerminalTextTest, NamesAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"tree/sub/Grüße ✓.KTQ", "tree/sub/Grüße ✓.KTQ"},
      {"a\nFAKE.KTQ: ok\n", "a\\nFAKE.KTQ: ok\\n"},
      {"\x1b]0;title\x07x.KTQ", "\\x1B]0;title\\x07x.KTQ"},
      {"tab\there\rcr", "tab\\there\\rcr"},
      {"back\\slash", "back\\\\slash"},
      {"del\x7f", "del\\x7F"},
      {"c1" + kC1Csi + "2J", "c1\\u009B2J"},
      {"evil" + kRightToLeft + "QTK.exe", "evil\\u202EQTK.exe"},
      {kIsolate + "\xE2\x81\xA9" + "\xD8\x9C" + "\xE2\x80\x8F", "\\u2066\\u2069\\u061C\\u200F"},
      {"\xE2\x80\xA8"
       "line",
       "\\u2028line"},
      {"not utf-8 \xFF\xC3", "not utf-8 \\xFF\\xC3"},
      {"\x80", "\\x80"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(ktq::terminal_name(name), shown) << shown;
}

// Long runs of plain bytes are passed over eight at a time: a byte that needs
// an escape is caught wherever it stands among them, and every byte value
// just outside the plain range is one of those.
TEST(TerminalTextTest, EscapesAreFoundAnywhereInALongText) {
  const std::pair<std::string, std::string> bytes[] = {
      {"\x00"s, "\\x00"}, {"\x1F", "\\x1F"}, {"\x7F", "\\x7F"}, {"\\", "\\\\"},
      {"\x80", "\\x80"},  {"\xFF", "\\xFF"}, {"\n", "\\n"},
  };
  const std::string plain = "ab ~cd!ef}gh ij kl mn";  // printable ASCII, 0x20 and 0x7E among it
  for (const auto& [byte, escape] : bytes) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      std::string name = plain.substr(0, at) + byte + plain.substr(at);
      EXPECT_EQ(ktq::terminal_name(name), plain.substr(0, at) + escape + plain.substr(at))
          << escape << " at " << at;
    }
  }
  std::string quoted = ktq::terminal_quoted(plain + "\"" + plain);
  EXPECT_EQ(quoted, "\"" + plain + "\\\"" + plain + "\"");
  EXPECT_EQ(ktq::terminal_name(plain + plain), plain + plain);
}

// Quoted values use JSON's escapes, so that valid UTF-8 reads back as it was.
TEST(TerminalTextTest, QuotedValuesReadBackAsJson) {
  const std::pair<std::string, std::string> cases[] = {
      {"Grüße", "\"Grüße\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"line\nbreak\x01\x1b[2J", "\"line\\nbreak\\u0001\\u001B[2J\""},
      {"del\x7f" + kC1Csi + kRightToLeft + kIsolate, "\"del\\u007F\\u009B\\u202E\\u2066\""},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(ktq::terminal_quoted(text), quoted);
    EXPECT_EQ(nlohmann::json::parse(quoted).get<std::string>(), text) << quoted;
  }
  EXPECT_EQ(ktq::terminal_quoted("bad \xFF byte"), "\"bad \xEF\xBF\xBD byte\"");
}

// Messages keep their own escapes readable and lose only what acts on a terminal.
TEST(TerminalTextTest, MessagesKeepTheirBackslashes) {
  EXPECT_EQ(ktq::terminal_safe("cannot open a\\x1Bb.KTQ: No such file"),
            "cannot open a\\x1Bb.KTQ: No such file");
  EXPECT_EQ(ktq::terminal_safe("raw \x1b[2J and " + kC1Csi + "\n"), "raw \\x1B[2J and \\u009B\\n");
  std::string name = ktq::terminal_name("x\x1b\\.KTQ");
  EXPECT_EQ(ktq::terminal_safe(name), name);
}

// JSON output keeps JSON's own rules: what a JSON reader needs escaped is,
// the rest (DEL, C1, bidirectional controls) passes as the record holds it.
TEST(TerminalTextTest, JsonStringsKeepJsonsRules) {
  const std::string cases[] = {
      "plain text",
      "say \"hi\" \\ back",
      "nul\0, controls \x01\x1f\n\t\b\f\r"s,
      "del\x7f" + kC1Csi + kRightToLeft + kIsolate + " Grüße ✓",
      "",
  };
  for (const std::string& text : cases) {
    std::string out;
    ktq::append_json_string(out, text);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), text) << out;
    EXPECT_EQ(out.find_first_of("\0\x01\x1f\n"s), std::string::npos) << out;
  }
  std::string raw;
  ktq::append_json_string(raw, "del\x7f" + kC1Csi + kRightToLeft);
  EXPECT_EQ(raw, "\"del\x7f" + kC1Csi + kRightToLeft + "\"");
  std::string out = "[";
  ktq::append_json_string(out, "bad \xFF\xC3 bytes");
  EXPECT_EQ(out, "[\"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\"");
}

// Record fields in JSON are written as the JSON library itself writes
// them, invalid UTF-8 replaced: every byte alone, and the sequences where
// replacing is easy to get wrong (cut, overlong, surrogate, beyond U+10FFFF).
TEST(TerminalTextTest, JsonFieldsAreWhatTheJsonLibraryWrites) {
  std::vector<std::string> cases = {
      "plain",        "\xE2\x82",
      "\xE2\x82x",    "\xE2\x82\xAC",
      "\xE0\x80\x80", "\xC0\xAF",
      "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xF0\x9F\x98", "\xF0\x9F\x98\x80\xFF",
      "\x80\x80\xC3", "\x0b\x0e\x1a\x1f\x7f" + kC1Csi + kRightToLeft,
  };
  for (int byte = 0; byte < 256; ++byte)
    cases.push_back("<" + std::string(1, static_cast<char>(byte)) + ">");
  for (const std::string& text : cases) {
    std::string out;
    ktq::append_json_field(out, text);
    EXPECT_EQ(out,
              nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << out;
  }
}

}  // namespace
