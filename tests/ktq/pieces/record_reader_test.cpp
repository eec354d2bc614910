#include "record_reader.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "record_builder.h"
#include "record_report.h"

namespace {

using ktq::inspect_record;
using ktq::RecordReport;
using ktq_test::build_body;
using ktq_test::build_record;
using ktq_test::RecordPieces;
using ktq_test::wrap_body;

std::string all_errors(const RecordReport& report) {
  std::string text;
  for (const ktq::Finding& finding : report.findings)
    text += std::string(finding.code) + ": " + finding.message + "\n";
  return text;
}

bool has_error(const RecordReport& report, const std::string& part) {
  return std::any_of(
      report.findings.begin(), report.findings.end(),
      [&](const ktq::Finding& finding) { return finding.message.find(part) != std::string::npos; });
}

bool has_code(const RecordReport& report, std::string_view code) {
  return std::any_of(report.findings.begin(), report.findings.end(),
                     [&](const ktq::Finding& finding) { return finding.code == code; });
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture text not found: " + from);
  return text.replace(at, from.size(), to);
}

// Ciphertexts computed outside this code base, so that the reader is held to
// the cipher itself rather than to the test's own builder.
struct KnownPayload {
  const char* cipher;
  const char* date;
  const char* hex;
  const char* text;
};

const KnownPayload kKnownPayloads[] = {
    {"R", "2025-01-31T10:00:00+01:00", "41DF97E7B4C376", "Grüße"},
    {"R", "2025-01-31T10:00:00+01:00", "41DF97E7B4C376F16E030CDDE190708DBC5C7B27",
     "Grüße aus Wine ✓"},
    // 20 bytes: the 17th byte is masked with digest byte 0 again.
    {"X", "2024-12-24T18:30:05-05:30", "552B5AB54B575FFD429E16BB669C1365225221CC",
     "0123456789ABCDEFGHIJ"},
    {"R", "2025-01-31T10:00:00+01:00", "", ""},
};

TEST(RecordReaderTest, DeciphersKnownPayloads) {
  for (const KnownPayload& known : kKnownPayloads) {
    SCOPED_TRACE(known.text);
    std::string body = "<Version>3.2</Version><OSVersion>W.10.0.19045.0.0.9</OSVersion><Date>" +
                       std::string(known.date) +
                       "</Date><Locale>1033</Locale><ID>{X}</ID><Encrypted C=\"" + known.cipher +
                       "\">" + known.hex + "</Encrypted>";
    RecordReport report = inspect_record(wrap_body(body));
    EXPECT_TRUE(report.ok()) << all_errors(report);
    EXPECT_EQ(report.cipher, known.cipher[0]);
    EXPECT_EQ(report.payload, known.text);
    EXPECT_TRUE(report.payload_is_utf8);
  }
}

TEST(RecordReaderTest, DecodesEveryField) {
  RecordPieces pieces;
  pieces.os_version = "<OSVersion>W.6.1.7601.1.0.9</OSVersion>";
  pieces.locale = "<Locale>1031</Locale>";
  std::string record = build_record(pieces);
  RecordReport report = inspect_record(record);
  ASSERT_TRUE(report.ok()) << all_errors(report);
  EXPECT_EQ(report.sum, record.substr(record.find("SUM=\"") + 5, 32));
  EXPECT_EQ(report.computed_sum, report.sum);
  EXPECT_EQ(report.version, "3.2");
  ASSERT_TRUE(report.os);
  EXPECT_EQ(report.os->major, 6u);
  EXPECT_EQ(report.os->minor, 1u);
  EXPECT_EQ(report.os->build, 7601u);
  EXPECT_EQ(report.os->service_pack_major, 1u);
  EXPECT_EQ(report.os->service_pack_minor, 0u);
  EXPECT_EQ(report.os->architecture, 9u);
  EXPECT_EQ(report.date, pieces.date_text);
  EXPECT_EQ(report.utc_offset_minutes, 60);
  EXPECT_EQ(report.lcid, 1031u);
  EXPECT_EQ(report.locale_name, "de_DE");
  EXPECT_EQ(report.id, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_FALSE(report.id_cut);
  EXPECT_EQ(report.payload, pieces.payload);
}

TEST(RecordReaderTest, ReadsTheUtcOffsetWithItsSignAndTheUtcTime) {
  const struct {
    const char* date;
    int minutes;
    const char* utc;
  } cases[] = {
      {"2025-06-01T12:00:00+05:30", 330, "2025-06-01T06:30:00Z"},
      {"2025-06-01T12:00:00-03:30", -210, "2025-06-01T15:30:00Z"},
      {"2025-06-01T12:00:00+00:00", 0, "2025-06-01T12:00:00Z"},
      {"2025-06-01T12:00:00-05:00", -300, "2025-06-01T17:00:00Z"},
      // Across a day, a month, a leap day and a year.
      {"2025-01-01T00:30:00+01:00", 60, "2024-12-31T23:30:00Z"},
      {"2024-02-28T23:00:00-02:00", -120, "2024-02-29T01:00:00Z"},
      {"2023-12-31T22:15:59-14:00", -840, "2024-01-01T12:15:59Z"},
      {"1970-01-01T00:00:00+00:01", 1, "1969-12-31T23:59:00Z"},
      // The widest offsets a writer prints, and the ends of years 0001 to 9999.
      {"2025-06-01T12:00:00+23:59", 1439, "2025-05-31T12:01:00Z"},
      {"2025-06-01T12:00:00-23:59", -1439, "2025-06-02T11:59:00Z"},
      {"0001-01-01T00:00:00-00:01", -1, "0001-01-01T00:01:00Z"},
      {"0001-01-01T23:59:59+23:59", 1439, "0001-01-01T00:00:59Z"},
      {"9999-12-31T23:59:59+00:00", 0, "9999-12-31T23:59:59Z"},
      {"9999-12-31T00:00:00-23:59", -1439, "9999-12-31T23:59:00Z"},
  };
  for (const auto& c : cases) {
    RecordPieces pieces;
    pieces.date_text = c.date;
    RecordReport report = inspect_record(build_record(pieces));
    EXPECT_TRUE(report.ok()) << c.date << "\n" << all_errors(report);
    EXPECT_EQ(report.utc_offset_minutes, c.minutes) << c.date;
    EXPECT_EQ(report.utc, c.utc) << c.date;
  }
}

// Offsets no writer prints, and dates that leave years 0001 to 9999 as
// written or once the offset is applied, are findings with no UTC time.
TEST(RecordReaderTest, RefusesDatesOutOfRange) {
  const std::pair<const char*, const char*> cases[] = {
      {"0000-01-01T00:00:00+14:00", "outside the years 0001 to 9999"},
      {"0000-12-31T23:00:00-02:00", "outside the years 0001 to 9999"},
      {"0001-01-01T00:00:00+00:01", "outside the years 0001 to 9999"},
      {"9999-12-31T23:59:59-23:59", "outside the years 0001 to 9999"},
      {"9999-12-31T23:59:59-00:01", "outside the years 0001 to 9999"},
      {"2025-01-31T10:00:00+99:00", "an offset no writer prints"},
      {"2025-01-31T10:00:00+24:00", "an offset no writer prints"},
      {"2025-01-31T10:00:00-00:60", "an offset no writer prints"},
      {"2025-01-31T10:00:00+1:000", "is not YYYY-MM-DD"},
  };
  for (const auto& [date, reason] : cases) {
    SCOPED_TRACE(date);
    RecordPieces pieces;
    pieces.date_text = date;
    RecordReport report = inspect_record(build_record(pieces));
    ASSERT_EQ(report.findings.size(), 1u) << all_errors(report);
    EXPECT_EQ(report.findings[0].code, "bad_date");
    EXPECT_TRUE(has_error(report, reason)) << all_errors(report);
    EXPECT_EQ(report.date, date);
    EXPECT_FALSE(report.utc);
    EXPECT_FALSE(report.utc_seconds);
    EXPECT_FALSE(report.utc_offset_minutes);
    // The payload is still deciphered with the Date text as its key.
    EXPECT_EQ(report.payload, pieces.payload);
  }
}

// The first bad digit of the payload is named with its byte, whether it is
// the first or the second digit of its pair.
TEST(RecordReaderTest, NamesTheFirstBadHexDigitWhereItStands) {
  const std::pair<std::string, size_t> cases[] = {
      {"g0", 0}, {"0g", 1}, {"00g0", 2}, {"000g", 3}, {"0ag0", 1}};
  for (const auto& [digits, bad] : cases) {
    SCOPED_TRACE(digits);
    std::string record =
        wrap_body(replaced(build_body(RecordPieces{}), "C=\"R\">", "C=\"R\">" + digits));
    size_t content = record.find("C=\"R\">") + 6;
    RecordReport report = inspect_record(record);
    ASSERT_EQ(report.findings.size(), 1u) << all_errors(report);
    EXPECT_EQ(report.findings[0].code, "bad_hex");
    EXPECT_EQ(report.findings[0].message, "bad hex digit \"" + digits.substr(bad, 1) +
                                              "\" in the Encrypted content at byte " +
                                              std::to_string(content + bad));
    EXPECT_FALSE(report.payload);
  }
}

TEST(RecordReaderTest, NamesTheArchitectures) {
  const std::pair<uint32_t, const char*> cases[] = {{0, "x86"}, {5, "ARM"},    {6, "Itanium"},
                                                    {9, "x64"}, {12, "ARM64"}, {7, "unknown"}};
  for (const auto& [code, name] : cases) EXPECT_STREQ(ktq::architecture_name(code), name) << code;
}

struct Damage {
  const char* what;
  std::function<std::string()> record;
  const char* finding;
  const char* code;
};

std::string good_record() { return build_record(RecordPieces{}); }

std::string record_with(void (*change)(RecordPieces&)) {
  RecordPieces pieces;
  change(pieces);
  return build_record(pieces);
}

std::string rewrapped(const std::string& from, const std::string& to) {
  return wrap_body(replaced(build_body(RecordPieces{}), from, to));
}

const Damage kDamages[] = {
    {"flipped body byte",
     [] {
       std::string record = good_record();
       record[record.find("{0F1E") + 1] ^= 0x01;
       return record;
     },
     "SUM mismatch", "sum_mismatch"},
    {"cut file",
     [] {
       std::string r = good_record();
       return r.substr(0, r.size() * 2 / 3);
     },
     "no footer", "truncated"},
    {"no footer",
     [] {
       std::string r = good_record();
       return r.substr(0, r.size() - 25);
     },
     "no footer", "truncated"},
    {"data after the footer", [] { return good_record() + "<X/>"; }, "follow the footer",
     "trailing_bytes"},
    {"unknown C value", [] { return record_with([](RecordPieces& p) { p.cipher = "Q"; }); },
     "unknown cipher", "unknown_cipher"},
    {"odd hex length", [] { return rewrapped("\">", "\">0"); }, "odd number of hex digits",
     "bad_hex"},
    {"bad hex digit", [] { return rewrapped("\">", "\">zz"); }, "bad hex digit", "bad_hex"},
    {"lower-case hex digit", [] { return rewrapped("\">", "\">ab"); }, "bad hex digit", "bad_hex"},
    {"not XML at all", [] { return std::string("just some words, not a record"); },
     "not well-formed XML", "not_xml"},
    {"empty file", [] { return std::string(); }, "empty file", "empty"},
    {"binary",
     [] {
       std::string b;
       for (int n = 0; n < 512; ++n) b += static_cast<char>(n * 7);
       return b;
     },
     "header does not match", "bad_header"},
    {"lower-case SUM",
     [] {
       std::string record = good_record();
       size_t sum = record.find("SUM=\"") + 5;
       std::transform(record.begin() + sum, record.begin() + sum + 32, record.begin() + sum,
                      ::tolower);
       return record;
     },
     "32 upper-case hex digits", "bad_sum"},
    {"no Locale", [] { return rewrapped("<Locale>1033</Locale>", ""); }, "missing <Locale>",
     "missing_element"},
    {"Date after Locale",
     [] {
       RecordPieces p;
       std::string date = "<Date>" + p.date_text + "</Date>";
       return wrap_body(replaced(replaced(build_body(p), date, ""), p.locale, p.locale + date));
     },
     "out of order", "misplaced_element"},
    {"unexpected element", [] { return rewrapped("<ID>", "<Extra>1</Extra><ID>"); },
     "unexpected element <Extra>", "unknown_element"},
    {"another version", [] { return rewrapped("<Version>3.2<", "<Version>3.1<"); }, "expected 3.2",
     "bad_version"},
    {"impossible date",
     [] { return record_with([](RecordPieces& p) { p.date_text = "2025-02-30T10:00:00+01:00"; }); },
     "is not YYYY-MM-DD", "bad_date"},
    {"short OSVersion",
     [] {
       return record_with([](RecordPieces& p) { p.os_version = "<OSVersion>W.10.0</OSVersion>"; });
     },
     "OSVersion", "bad_os_version"},
    {"Locale out of range",
     [] { return record_with([](RecordPieces& p) { p.locale = "<Locale>70000</Locale>"; }); },
     "not a decimal LCID", "bad_locale"},
    {"payload under another key",
     [] {
       RecordPieces p;
       p.payload = "\xC3\xA4\xC3\xB6\xC3\xBC\xE2\x9C\x93 survey text long enough to scramble";
       std::string right = ktq_test::encipher_to_hex("R", p.date_text, p.payload);
       std::string wrong = ktq_test::encipher_to_hex("R", "2000-01-01T00:00:00+00:00", p.payload);
       return wrap_body(replaced(build_body(p), right, wrong));
     },
     "not valid UTF-8", "payload_not_utf8"},
};

TEST(RecordReaderTest, ReportsDamage) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.what);
    RecordReport report = inspect_record(damage.record());
    EXPECT_FALSE(report.ok());
    EXPECT_TRUE(has_error(report, damage.finding)) << "wanted \"" << damage.finding << "\" in\n"
                                                   << all_errors(report);
    EXPECT_TRUE(has_code(report, damage.code)) << "wanted code " << damage.code << " in\n"
                                               << all_errors(report);
  }
}

TEST(RecordReaderTest, AFlippedBodyByteIsOnlyASumMismatch) {
  std::string record = good_record();
  record[record.find("{0F1E") + 1] ^= 0x01;
  RecordReport report = inspect_record(record);
  ASSERT_EQ(report.findings.size(), 1u) << all_errors(report);
  EXPECT_EQ(report.findings[0].code, "sum_mismatch");
  EXPECT_NE(report.computed_sum, report.sum);
  EXPECT_EQ(report.payload, RecordPieces{}.payload);
}

// Older writers cut a long ID at 127 bytes, end tag and all.
TEST(RecordReaderTest, DecodesARecordWithACutId) {
  const size_t guid_lengths[] = {200, 121, 122};
  for (size_t length : guid_lengths) {
    SCOPED_TRACE(length);
    RecordPieces pieces;
    std::string guid(length, 'G');
    pieces.id = ("<ID>" + guid + "</ID>").substr(0, 127);
    RecordReport report = inspect_record(build_record(pieces));
    EXPECT_FALSE(report.ok());
    EXPECT_TRUE(has_error(report, "not well-formed XML")) << all_errors(report);
    EXPECT_TRUE(has_error(report, "<ID> has no end tag")) << all_errors(report);
    EXPECT_FALSE(has_error(report, "SUM")) << all_errors(report);
    EXPECT_TRUE(report.id_cut);
    EXPECT_EQ(report.id, guid.substr(0, 123));
    EXPECT_EQ(report.payload, pieces.payload);
    EXPECT_EQ(report.lcid, 1033u);
  }
}

// An ID longer than any the library writes is a finding and is kept to its
// start, cut before a character that does not fit whole; one of the
// longest length a record can hold is taken as it is.
TEST(RecordReaderTest, CutsAnIdLongerThanTheLibraryWrites) {
  RecordPieces pieces;
  std::string longest(ktq::kMaxIdBytes, 'G');
  pieces.id = "<ID>" + longest + "</ID>";
  RecordReport report = inspect_record(build_record(pieces));
  EXPECT_TRUE(report.ok()) << all_errors(report);
  EXPECT_EQ(report.id, longest);
  EXPECT_FALSE(report.id_cut);

  // U+00E9 in two bytes across the limit, then far more.
  std::string longer = std::string(ktq::kMaxIdBytes - 1, 'G') + "\xC3\xA9" + std::string(5000, 'x');
  pieces.id = "<ID>" + longer + "</ID>";
  report = inspect_record(build_record(pieces));
  ASSERT_EQ(report.findings.size(), 1u) << all_errors(report);
  EXPECT_EQ(report.findings[0].code, "long_id");
  EXPECT_EQ(report.id, longer.substr(0, ktq::kMaxIdBytes - 1));
  EXPECT_TRUE(report.id_cut);
}

// Every finding carries a code from the published list, and never an input
// code: the reader only sees bytes.
void expect_listed_record_codes(const RecordReport& report, const std::string& what) {
  for (const ktq::Finding& finding : report.findings) {
    const ktq::FindingCode* end = ktq::kFindingCodes + ktq::kFindingCodeCount;
    const ktq::FindingCode* listed = std::find_if(
        ktq::kFindingCodes, end, [&](const ktq::FindingCode& c) { return c.code == finding.code; });
    ASSERT_NE(listed, end) << what << ": unlisted code " << finding.code;
    EXPECT_FALSE(listed->input) << what << ": " << finding.code;
    EXPECT_FALSE(finding.message.empty()) << what << ": " << finding.code;
  }
}

std::string repeated(const std::string& unit, size_t count) {
  std::string text;
  text.reserve(unit.size() * count);
  for (size_t n = 0; n < count; ++n) text += unit;
  return text;
}

size_t count_code(const RecordReport& report, std::string_view code) {
  return static_cast<size_t>(
      std::count_if(report.findings.begin(), report.findings.end(),
                    [&](const ktq::Finding& finding) { return finding.code == code; }));
}

// Bodies built to cost one finding per byte or per element: the scan stops
// at broken structure, and past 100 findings the rest are only counted.
TEST(RecordReaderTest, HostileBodiesGiveBoundedFindings) {
  const struct {
    const char* what;
    std::string body;
    const char* first;  // part of the first finding of the body
    size_t unlisted;    // findings counted but not listed (0: none)
  } cases[] = {
      {"a body of '<'", std::string(5000, '<'), "malformed start tag \"<\" at byte ", 0},
      {"'<' then <a> elements", std::string(3000, '<') + repeated("<a>", 1000),
       "malformed start tag", 0},
      {"end tags that close nothing", repeated("</", 3000), "unexpected end tag", 0},
      {"an end tag in the middle", "<Version>3.2</Version></x>" + repeated("<a>x</a>", 500),
       "unexpected end tag", 0},
      // 1000 unknown elements and then the six pieces missing.
      {"unknown elements", repeated("<a>x</a>", 1000), "unexpected element <a>",
       1006 - ktq::kMaxListedFindings},
      {"text between elements", repeated("<a>x</a>text", 400), "unexpected text \"text\"",
       800 + 6 - ktq::kMaxListedFindings},
      {"one piece repeated", repeated("<Version>3.2</Version>", 300),
       "<Version> out of order or repeated", 299 + 5 - ktq::kMaxListedFindings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordReport report = inspect_record(wrap_body(c.body));
    EXPECT_FALSE(report.ok());
    expect_listed_record_codes(report, c.what);
    ASSERT_LE(report.findings.size(), ktq::kMaxListedFindings + 1) << all_errors(report);
    EXPECT_TRUE(has_error(report, c.first)) << all_errors(report);
    EXPECT_EQ(report.unlisted_findings, c.unlisted);
    if (c.unlisted == 0) {
      EXPECT_FALSE(has_code(report, "too_many_findings")) << all_errors(report);
      continue;
    }
    ASSERT_EQ(report.findings.size(), ktq::kMaxListedFindings + 1);
    EXPECT_EQ(report.findings.back().code, "too_many_findings");
    EXPECT_EQ(report.findings.back().message,
              std::to_string(c.unlisted) + " more findings are not listed (at most 100 are)");
    EXPECT_EQ(count_code(report, "too_many_findings"), 1u);
  }
}

// After a stop nothing of the rest is read: no later element is decoded and
// no piece is called missing, since it may stand in the part not read.
TEST(RecordReaderTest, TheScanStopsAtBrokenStructure) {
  std::string body = build_body(RecordPieces{});
  std::string broken = replaced(body, "<Date>", "<<Date>");
  RecordReport report = inspect_record(wrap_body(broken));
  EXPECT_EQ(count_code(report, "stray_content"), 1u) << all_errors(report);
  size_t rest = broken.size() - broken.find("<<Date>");
  EXPECT_TRUE(
      has_error(report, "; the rest of the body (" + std::to_string(rest) + " bytes) is not read"))
      << all_errors(report);
  EXPECT_FALSE(has_code(report, "missing_element")) << all_errors(report);
  EXPECT_EQ(report.version, "3.2");
  EXPECT_TRUE(report.os);
  EXPECT_FALSE(report.date);
  EXPECT_FALSE(report.payload);
}

// Nesting that would make the XML parser hold a tag per level stops the
// XML check at its memory budget instead.
TEST(RecordReaderTest, DeepNestingStopsTheXmlCheck) {
  RecordReport report = inspect_record(wrap_body(repeated("<a>", 400000)));
  EXPECT_EQ(count_code(report, "xml_too_complex"), 1u) << all_errors(report);
  EXPECT_FALSE(has_code(report, "not_xml")) << all_errors(report);
  EXPECT_LE(report.findings.size(), ktq::kMaxListedFindings + 1);
  EXPECT_TRUE(has_code(report, "too_many_findings"));
}

TEST(RecordReaderTest, DistinctCodesKeepTheirFirstOrder) {
  RecordReport report =
      inspect_record(wrap_body("<b/>" + repeated("<Version>3.2</Version>", 3) + "<c/>"));
  std::vector<std::string_view> codes = ktq::distinct_codes(report);
  std::vector<std::string_view> expected = {"unknown_element", "misplaced_element",
                                            "missing_element"};
  EXPECT_EQ(codes, expected) << all_errors(report);
}

// A file that is no record has none of its bytes quoted: it may be any file
// at all. A record with a damaged header has a few bytes quoted, escaped.
TEST(RecordReaderTest, QuotesNoBytesOfAFileThatIsNoRecord) {
  const std::string secret = "root:$6$SECRETSALT$SECRETHASH:19000:0:99999:7:::\n";
  std::string damaged = good_record();
  damaged[10] = '\x1b';
  const struct {
    const char* what;
    std::string bytes;
    std::string message;  // the whole bad_header message
  } cases[] = {
      {"a password file", secret + secret,
       "header does not match the record header, and the file holds no <KestrinLumoApplication "
       "element: it is no "
       "record (its bytes are not quoted)"},
      {"an XML file", "<?xml version=\"1.0\"?><config password=\"SECRET\"/>",
       "header does not match the record header, and the file holds no <KestrinLumoApplication "
       "element: it is no "
       "record (its bytes are not quoted)"},
      {"a damaged record", damaged,
       "header does not match <?xml version=\"1.0\" encoding=\"utf-8\"?><KestrinLumoApplication "
       "SUM=\"...\"> at "
       "byte 10, where the file has \"\\x1Bon=\\x221.0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordReport report = inspect_record(c.bytes);
    ASSERT_TRUE(has_code(report, "bad_header")) << all_errors(report);
    for (const ktq::Finding& finding : report.findings) {
      if (finding.code == "bad_header") {
        EXPECT_EQ(finding.message, c.message);
      }
      EXPECT_EQ(finding.message.find("SECRET"), std::string::npos) << finding.message;
    }
  }
}

TEST(RecordReaderTest, EveryCutAndEveryFlippedBitFails) {
  RecordPieces pieces;
  pieces.cipher = "X";
  std::string record = build_record(pieces);
  for (size_t size = 0; size < record.size(); ++size) {
    RecordReport report = inspect_record(record.substr(0, size));
    EXPECT_FALSE(report.ok()) << "cut at " << size;
    expect_listed_record_codes(report, "cut at " + std::to_string(size));
    // A record cut anywhere after its first bytes is reported as cut short.
    if (size > 70) {
      EXPECT_TRUE(has_code(report, "truncated")) << size << "\n" << all_errors(report);
    }
  }
  for (size_t at = 0; at < record.size(); ++at) {
    std::string damaged = record;
    damaged[at] ^= 0x20;
    RecordReport report = inspect_record(damaged);
    EXPECT_FALSE(report.ok()) << "bit 5 flipped at " << at;
    expect_listed_record_codes(report, "flipped at " + std::to_string(at));
  }
}

TEST(RecordReaderTest, FindingCodesAreListedOnce) {
  std::set<std::string_view> seen;
  for (size_t n = 0; n < ktq::kFindingCodeCount; ++n) {
    EXPECT_TRUE(seen.insert(ktq::kFindingCodes[n].code).second) << ktq::kFindingCodes[n].code;
    EXPECT_FALSE(ktq::kFindingCodes[n].meaning.empty());
  }
}

}  // namespace

namespace {

// The JSON line is written by hand for speed: it must be exactly what the
// JSON library writes for the same object, in the documented field order,
// for good and damaged records and for names that are not UTF-8.
TEST(RecordReportTest, JsonLinesAreWhatTheJsonLibraryWrites) {
  using json = nlohmann::ordered_json;
  RecordPieces odd;
  odd.version = "<Version>3.\x01\xFF</Version>";
  odd.id = "<ID>{\"quoted\" \\ \x1f id}</ID>";
  odd.date_text = "2025-06-30T23:59:59-09:30";
  odd.locale = "<Locale>99999</Locale>";
  RecordPieces xor_cipher;
  xor_cipher.cipher = "X";
  const std::pair<std::string, std::string> cases[] = {
      {"tree/a.KTQ", build_record(RecordPieces())},
      {"tree/odd\n\xC3.KTQ", build_record(odd)},
      {"x.KTQ", build_record(xor_cipher)},
      {"cut.KTQ", build_record(RecordPieces()).substr(0, 200)},
      {"empty.KTQ", ""},
  };
  for (const auto& [path, bytes] : cases) {
    ktq::CheckedFile file;
    file.path = path;
    file.size = bytes.size();
    file.mtime = ktq::file_time(-2, 500'000'000);
    file.report = inspect_record(bytes);
    std::string line = ktq::json_line(file);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    json parsed = json::parse(line);
    EXPECT_EQ(parsed.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", line) << line;
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"file",
                                              "file_bytes",
                                              "size",
                                              "mtime",
                                              "ok",
                                              "findings",
                                              "sum",
                                              "computed_sum",
                                              "version",
                                              "os",
                                              "date",
                                              "date_at_offset_utc",
                                              "utc_offset_minutes",
                                              "locale",
                                              "id",
                                              "id_cut",
                                              "cipher",
                                              "payload",
                                              "payload_utf8",
                                              "payload_hex"}));
    EXPECT_EQ(parsed["ok"], file.report.ok());
    EXPECT_EQ(parsed["findings"].size(), file.report.findings.size());
    EXPECT_EQ(parsed["mtime"], "1969-12-31T23:59:58Z");
    EXPECT_EQ(parsed["file_bytes"].is_null(), path.find('\xC3') == std::string::npos);
  }
}

}  // namespace

namespace {

// Records in the library's own form skip the XML parser: every record that
// is taken as plain must be one that expat finds well-formed. Each byte of
// good records is replaced by every value, and each is cut at every length.
TEST(RecordReaderTest, PlainRecordsAreWellFormedXml) {
  RecordPieces braces;
  braces.id = "<ID>{0f1e-2D3C} x_y</ID>";
  RecordPieces xor_cipher;
  xor_cipher.cipher = "X";
  for (const RecordPieces& pieces : {RecordPieces(), braces, xor_cipher}) {
    const std::string good = build_record(pieces);
    ASSERT_TRUE(ktq::is_plain_record_xml(good));
    EXPECT_FALSE(has_code(inspect_record(good), "not_xml"));
    size_t plain_variants = 0;
    auto check = [&](const std::string& variant) {
      if (!ktq::is_plain_record_xml(variant)) return;
      ++plain_variants;
      XML_Parser parser = XML_ParserCreate(nullptr);
      bool well_formed = XML_Parse(parser, variant.data(), static_cast<int>(variant.size()),
                                   XML_TRUE) == XML_STATUS_OK;
      XML_ParserFree(parser);
      EXPECT_TRUE(well_formed) << variant;
    };
    for (size_t at = 0; at < good.size(); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string variant = good;
        variant[at] = static_cast<char>(byte);
        check(variant);
      }
      check(good.substr(0, at));
    }
    // Content bytes can change and the record stay plain: the check above
    // held the fast path to expat on many records, not on none.
    EXPECT_GT(plain_variants, 1000u);
  }
}

}  // namespace

namespace {

// Every field of a report and its codes, in one text, to compare readings.
std::string fields_of(const RecordReport& report) {
  auto text = [](const auto& value) {
    if (!value) return std::string("-");
    std::ostringstream out;
    out << *value;
    return out.str();
  };
  std::string os = report.os
                       ? std::to_string(report.os->major) + "." + std::to_string(report.os->minor) +
                             "." + std::to_string(report.os->build) + "." +
                             std::to_string(report.os->service_pack_major) + "." +
                             std::to_string(report.os->service_pack_minor) + "." +
                             std::to_string(report.os->architecture)
                       : "-";
  std::string codes;
  for (std::string_view code : ktq::distinct_codes(report)) codes += std::string(code) + " ";
  return "codes " + codes + "| sum " + text(report.sum) + " | computed " +
         text(report.computed_sum) + " | version " + text(report.version) + " | os " + os +
         " | date " + text(report.date) + " | offset " + text(report.utc_offset_minutes) +
         " | utc " + text(report.utc) + " | lcid " + text(report.lcid) + " | locale " +
         text(report.locale_name) + " | id " + text(report.id) + " | cut " +
         std::to_string(report.id_cut) + " | cipher " + text(report.cipher) + " | payload " +
         text(report.payload) + " | utf8 " + std::to_string(report.payload_is_utf8) +
         " | unlisted " + std::to_string(report.unlisted_findings);
}

RecordReport read_by_expat(const std::string& bytes) {
  return inspect_record(bytes, ktq::ReadingPath::kExpat);
}

// Fields hold the text XML gives for them: references, CDATA and comments
// as expat reads them, and the codes name what is wrong.
TEST(RecordReaderTest, FieldsAreTheirXmlText) {
  const RecordPieces plain;
  const struct {
    std::string from, to;  // a piece of the plain record and what replaces it
    std::string id;        // the ID read, "" when no ID is expected
    std::string codes;     // the record's codes, each once
  } cases[] = {
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "{a&amp;b&lt;c&gt;d}", "{a&b<c>d}", ""},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "&#x7B;x&#123;&#125;", "{x{}", ""},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "&quot;&apos;\"'", "\"'\"'", ""},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "<![CDATA[a<b&amp;]]>", "a<b&amp;", ""},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "a<!-- note -->b<?pi x?>c", "abc", ""},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "a\r\nb\rc&#13;&#10;", "a\nb\nc\r\n", ""},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "&#x9;&#x85;&#x202E;&#x7F;",
       "\t\xC2\x85\xE2\x80\xAE\x7F", ""},
      {"<ID>{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}</ID>", "<ID/>", "", ""},
      {"<ID>{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}</ID>", "<ID ></ID >", "", ""},
      {"<ID>{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}</ID>", "<ID a='&lt;'/>", "",
       "unexpected_attributes "},
      {"<ID>{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}</ID>", "<ID>a<b>x</b>c</ID>", "ac",
       "unknown_element "},
      {"<Locale>1033</Locale>", "<!-- c --><Locale>1&#48;33</Locale>\n", "", "stray_content "},
      {"<Version>3.2</Version>", "<Version>3&#46;2</Version>", "", ""},
      {"<Encrypted C=\"R\">", "<Encrypted C='R'>", "", ""},
      // XML refuses these characters, also as references: no XML, and the
      // reference stays as written.
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "a&#x1;b", "a&#x1;b", "not_xml "},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "a&#0;b&amp;", "a&#0;b&", "not_xml "},
      {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "a&unknown;b", "a&unknown;b", "not_xml "},
  };
  for (const auto& c : cases) {
    std::string body = replaced(build_body(plain), c.from, c.to);
    RecordReport report = inspect_record(wrap_body(body));
    std::string codes;
    for (std::string_view code : ktq::distinct_codes(report)) codes += std::string(code) + " ";
    EXPECT_EQ(codes, c.codes) << c.to << "\n" << all_errors(report);
    if (!c.id.empty() || c.to.find("<ID") != std::string::npos) {
      EXPECT_EQ(report.id.value_or("(none)"), c.id) << c.to;
    }
    EXPECT_EQ(report.version.value_or("(none)"), "3.2") << c.to;
    EXPECT_EQ(report.lcid.value_or(0), 1033u) << c.to;
    EXPECT_EQ(report.cipher.value_or('?'), 'R') << c.to;
    EXPECT_EQ(report.payload.value_or("(none)"), plain.payload) << c.to;
  }
  // A record cut short is no XML; the fields it still holds are read as XML
  // would read them.
  std::string body = replaced(build_body(plain), "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
                              "{a&amp;b&#x3C;c&gt;d}\r\n");
  std::string cut = wrap_body(body);
  cut.resize(cut.size() - 40);
  RecordReport report = inspect_record(cut);
  EXPECT_TRUE(has_code(report, "not_xml"));
  EXPECT_EQ(report.id.value_or("(none)"), "{a&b<c>d}\n");
}

// The text of the first element of each name among the root's children,
// as expat reads it on its own; nothing when the bytes are not well-formed.
struct RootChildren {
  int depth = 0;
  std::string current;
  std::map<std::string, std::string> texts;
};

std::optional<std::map<std::string, std::string>> xml_texts(const std::string& bytes) {
  RootChildren children;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &children);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto& c = *static_cast<RootChildren*>(data);
        if (++c.depth == 2) {
          c.current = c.texts.count(name) == 0 ? name : "";
          if (!c.current.empty()) c.texts[name];
        }
      },
      [](void* data, const XML_Char*) {
        auto& c = *static_cast<RootChildren*>(data);
        if (c.depth-- == 2) c.current.clear();
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto& c = *static_cast<RootChildren*>(data);
    if (c.depth == 2 && !c.current.empty())
      c.texts[c.current].append(text, static_cast<size_t>(length));
  });
  bool well_formed =
      XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!well_formed) return std::nullopt;
  return children.texts;
}

// The record as the library writes it and its variants: a variant still in
// the plain form is read by hand, and must give exactly what expat's reading
// gives; and whatever path a well-formed variant takes, its text fields are
// the text expat gives for them on its own.
TEST(RecordReaderTest, TheHandReadingGivesWhatExpatGives) {
  RecordPieces escaped;
  escaped.id = "<ID>{a&amp;b&lt;c&gt;d}</ID>";
  RecordPieces sections;
  sections.id = "<ID><![CDATA[{x}]]><!-- y --></ID>";
  sections.version = "<Version>3.2</Version><!-- between -->";
  RecordPieces xor_cipher;
  xor_cipher.cipher = "X";
  const std::string snippets[] = {"&amp;", "&lt;", "&#x41;",        "&#65;",    "&quot;", "&#xD;",
                                  "&#x1;", "&#0;", "<![CDATA[x]]>", "<!--c-->", "<?p?>",  "<x/>",
                                  "/",     "\r\n", "]]>",           "&"};
  const char bytes[] = {'&',  '<',    '>', '"', '\'', '/', ' ',   '\r',
                        '\n', '\x01', 'x', '0', ';',  '#', '\x80'};
  size_t cases = 0, by_hand = 0, well_formed = 0;
  auto compare = [&](const std::string& variant) {
    ++cases;
    if (ktq::is_plain_record_xml(variant)) ++by_hand;
    RecordReport report = inspect_record(variant);
    EXPECT_EQ(fields_of(report), fields_of(read_by_expat(variant))) << variant;
    std::optional<std::map<std::string, std::string>> texts = xml_texts(variant);
    if (!texts) return;
    ++well_formed;
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"Version", &report.version}, {"Date", &report.date}, {"ID", &report.id}};
    for (const auto& [name, field] : fields) {
      if (*field) {
        EXPECT_EQ(**field, (*texts)[name]) << name << " of " << variant;
      }
    }
  };
  for (const RecordPieces& pieces : {RecordPieces(), escaped, sections, xor_cipher}) {
    const std::string good = build_record(pieces);
    for (size_t at = 0; at <= good.size(); ++at) {
      compare(good.substr(0, at));
      if (at == good.size()) break;
      std::string without = good;
      compare(without.erase(at, 1));
      for (char byte : bytes) {
        std::string variant = good;
        variant[at] = byte;
        compare(variant);
      }
      for (const std::string& snippet : snippets) {
        std::string variant = good;
        compare(variant.insert(at, snippet));
      }
    }
  }
  std::cout << "differential: " << cases << " records, " << by_hand << " of them read by hand, "
            << well_formed << " well-formed\n";
  EXPECT_GT(by_hand, 1000u);
  EXPECT_GT(well_formed, 10000u);
}

// Fields may now hold characters that a reference gave: every output escapes
// them as it escapes any other.
TEST(RecordReportTest, DecodedControlsAreEscapedInEveryOutput) {
  RecordPieces pieces;
  pieces.id = "<ID>a&#x9;b&#xA;c&#xD;d&#x85;e&#x202E;f&#x7F;g&#x1B;&quot;</ID>";
  ktq::CheckedFile file;
  file.path = "r.KTQ";
  file.size = 1;
  file.mtime = ktq::file_time(0, 0);
  file.report = inspect_record(build_record(pieces));
  ASSERT_FALSE(file.report.findings.empty() && !file.report.id) << all_errors(file.report);
  EXPECT_TRUE(has_code(file.report, "not_xml"));  // &#x1B; is no XML character
  const std::string id =
      "a\tb\nc\rd\xC2\x85"
      "e\xE2\x80\xAE"
      "f\x7Fg&#x1B;\"";
  EXPECT_EQ(file.report.id.value_or(""), id);
  EXPECT_EQ(nlohmann::json::parse(ktq::json_line(file))["id"], id);
  std::string text;
  ktq::append_text_block(text, file);
  for (const std::string raw : {"\t", "\r", "\xC2\x85", "\xE2\x80\xAE", "\x7F", "\x1B"})
    EXPECT_EQ(text.find(raw), std::string::npos) << text;
  std::string csv = ktq::csv_row(file);
  EXPECT_NE(csv.find(",\"a\tb\nc\rd\xC2\x85"
                     "e\xE2\x80\xAE"
                     "f\x7Fg&#x1B;\"\"\","),
            std::string::npos)
      << csv;
}

}  // namespace
