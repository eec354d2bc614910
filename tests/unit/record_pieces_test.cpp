#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "gate/collection_gate.h"
#include "record/fact_elements.h"
#include "record/id_element.h"
#include "record_expectation.h"

namespace {

class RecordPieces : public ::testing::Test {
 protected:
  void SetUp() override { fake_reset(); }
  void TearDown() override { EXPECT_TRUE(fake_all_released()); }
};

// The ID piece from the settings key as a call opens it.
std::string IdPiece() {
  SettingsKey settings;
  OpenSettingsKey(&settings);
  char out[ID_ELEMENT_CAPACITY];
  BuildIdElement(&settings, out);
  CloseSettingsKey(&settings);
  return out;
}

}  // namespace

TEST_F(RecordPieces, DateOffsetComesFromTheBaseBiasAlone) {
  struct Case {
    int32_t bias;
    const char* text;
  } cases[] = {
      {-330, "2026-12-23T09:35:11+05:30"},  // India
      {210, "2026-12-23T09:35:11-03:30"},   // Newfoundland
      {0, "2026-12-23T09:35:11+00:00"},     // UTC
      {300, "2026-12-23T09:35:11-05:00"},   // five hours behind, daylight or not
      {-600, "2026-12-23T09:35:11+10:00"},
  };
  for (const Case& c : cases) {
    fake_machine().zone_bias = c.bias;
    char text[DATE_TEXT_CAPACITY], element[DATE_ELEMENT_CAPACITY];
    BuildDateTexts(text, element);
    EXPECT_STREQ(text, c.text) << "bias " << c.bias;
    EXPECT_EQ(std::string(element), std::string("<Date>") + c.text + "</Date>");
  }
}

TEST_F(RecordPieces, DateIsZeroPaddedAndAFailedZoneQueryMeansUtc) {
  fake_machine().local_time = {987, 1, 2, 3, 4, 5};
  fake_machine().zone_bias = -60;
  fake_machine().zone_fails = true;
  char text[DATE_TEXT_CAPACITY], element[DATE_ELEMENT_CAPACITY];
  BuildDateTexts(text, element);
  EXPECT_STREQ(text, "0987-01-02T03:04:05+00:00");
}

TEST_F(RecordPieces, LocaleCarriesOnlyTheLow16BitsInDecimal) {
  struct Case {
    uint32_t lcid;
    const char* piece;
  } cases[] = {
      {0x0409, "<Locale>1033</Locale>"},
      {0x00010407, "<Locale>1031</Locale>"},
      {0, "<Locale>0</Locale>"},
  };
  for (const Case& c : cases) {
    fake_machine().lcid = c.lcid;
    char out[LOCALE_ELEMENT_CAPACITY];
    BuildLocaleElement(out);
    EXPECT_STREQ(out, c.piece);
  }
}

TEST_F(RecordPieces, VersionAndOsVersionPieces) {
  fake_machine().version = {6, 1, 7601, PLAT_FAMILY_NT, 1, 0};
  fake_machine().architecture = 12;
  char version[VERSION_ELEMENT_CAPACITY], os[OS_VERSION_ELEMENT_CAPACITY];
  BuildVersionElement(version);
  FormatOsVersionElement(&fake_machine().version, os);
  EXPECT_STREQ(version, "<Version>3.2</Version>");
  EXPECT_STREQ(os, "<OSVersion>W.6.1.7601.1.0.12</OSVersion>");
}

TEST_F(RecordPieces, IdPieceFromTheGuidSetting) {
  EXPECT_EQ(IdPiece(), "<ID></ID>") << "no value stored";
  fake_set_string_setting(u"guid", u"{ABC-123}");
  EXPECT_EQ(IdPiece(), "<ID>{ABC-123}</ID>");
  fake_set_string_setting(u"guid", u"Gr\u00fc\u00dfe");
  EXPECT_EQ(IdPiece(),
            "<ID>Gr\xc3\xbc\xc3\x9f"
            "e</ID>");
  fake_machine().settings_key_exists = false;
  EXPECT_EQ(IdPiece(), "<ID></ID>") << "no settings key";
}

TEST_F(RecordPieces, IdValueLargerThan512BytesCannotBeRead) {
  fake_set_string_setting(u"guid", std::u16string(256, u'a'));  // 514 bytes
  EXPECT_EQ(IdPiece(), "<ID></ID>");
  fake_set_string_setting(u"guid", std::u16string(255, u'a'));  // 512 bytes
  std::string piece = IdPiece();
  EXPECT_EQ(piece.substr(piece.size() - 5), "</ID>");
}

TEST_F(RecordPieces, LongIdentifiersAreCutButTheElementAlwaysCloses) {
  fake_set_string_setting(u"guid", std::u16string(200, u'x'));
  std::string piece = IdPiece();
  EXPECT_EQ(piece, "<ID>" + std::string(118, 'x') + "</ID>");
  EXPECT_LE(piece.size(), 127u);
}

// The ID stays well-formed XML: markup characters are escaped, characters
// XML 1.0 forbids become U+FFFD, and no escape or character is cut.
TEST_F(RecordPieces, IdentifierIsEscapedAndNeverCutInsideAnEscapeOrCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::u16string guid;
    std::string content;
  } cases[] = {
      {u"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      // 117 bytes of text, then an escape of five would pass the 118 budget.
      {std::u16string(117, u'x') + u"&", std::string(117, 'x')},
      // 116 bytes, then a three-byte character: cut before it.
      {std::u16string(116, u'x') + u"\u20ac", std::string(116, 'x')},
      {std::u16string(115, u'x') + u"\u20ac", std::string(115, 'x') + "\xe2\x82\xac"},
      // Controls other than tab, line feed and carriage return.
      {u"a\x01"
       u"b",
       "a" + fffd + "b"},
      {u"\x08\x0B\x0C\x1F", fffd + fffd + fffd + fffd},
      {u"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {u"\x7F\x80\x9F", "\x7F\xC2\x80\xC2\x9F"},  // allowed, if unusual
      // The two non-characters at the end of the basic plane.
      {u"\xFFFE|\xFFFF|\xFFFD", fffd + "|" + fffd + "|" + fffd},
      {u"\xFFFC\xFDD0", "\xEF\xBF\xBC\xEF\xB7\x90"},
      // Lone surrogates; a pair is one character.
      {u"a\xD800"
       u"b\xDFFF",
       "a" + fffd + "b" + fffd},
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
      {u"<\x02&", "&lt;" + fffd + "&amp;"},
      // A replacement is a three-byte character like any other.
      {std::u16string(116, u'x') + u"\x01", std::string(116, 'x')},
      {std::u16string(115, u'x') + u"\x01", std::string(115, 'x') + fffd},
      {std::u16string(200, u'\x1F'),
       [&] {
         std::string s;
         for (int n = 0; n < 39; ++n) s += fffd;
         return s;
       }()},
  };
  for (const Case& c : cases) {
    fake_set_string_setting(u"guid", c.guid);
    std::string piece = IdPiece();
    EXPECT_EQ(piece, "<ID>" + c.content + "</ID>") << c.content;
    EXPECT_LE(piece.size(), 127u);
  }
}

// An identifier handed over as UTF-8: every ill-formed byte becomes one
// U+FFFD, so no record carries text an XML reader rejects.
TEST(IdElement, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* utf8;
    std::string content;
  } cases[] = {
      {"a\x80"
       "b",
       "a" + fffd + "b"},
      {"\xC3", fffd},                                   // cut short by the terminator
      {"\xC0\xAF", fffd + fffd},                        // overlong '/'
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong '/'
      {"\xED\xA0\x80", fffd + fffd + fffd},             // an encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF8\xFF", fffd + fffd},
      {"\xEF\xBF\xBE", fffd},  // U+FFFE
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    char out[ID_ELEMENT_CAPACITY];
    FormatIdElement(c.utf8, out);
    EXPECT_EQ(std::string(out), "<ID>" + c.content + "</ID>") << c.content;
  }
}

// A failed size query, allocation or conversion still gives the empty piece,
// never a missing one.
TEST_F(RecordPieces, FailedIdConversionGivesTheEmptyPiece) {
  // The UTF-8 size query, the block, the conversion.
  const FaultRule faults[] = {{"utf16_to_utf8", 1, FaultKind::kTransient},
                              {"heap_alloc", 1, FaultKind::kTransient},
                              {"utf16_to_utf8", 2, FaultKind::kTransient}};
  for (const FaultRule& fault : faults) {
    fake_reset();
    fake_set_string_setting(u"guid", u"{ABC}");
    fake_fail(fault.operation, fault.nth, fault.kind);
    EXPECT_EQ(IdPiece(), "<ID></ID>") << fault.operation << " " << fault.nth;
    EXPECT_EQ(fake_machine().failed, std::vector<std::string>{fault.operation});
    EXPECT_TRUE(fake_all_released()) << fault.operation << " " << fault.nth;
  }
}
