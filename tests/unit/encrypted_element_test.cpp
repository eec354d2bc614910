// The Encrypted element as a call writes it: the caller's UTF-8 text under
// RC4 keyed with the MD5 of the record's own date text, or the repeated MD5
// mask when RC4 cannot be had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "record_expectation.h"
#include "zentor/appinfo.h"

namespace {

const std::u16string kFolder = kFakeDataFolder;
// The key is the text of a date as it stands in a record; the ciphers use its MD5, not these
// characters.
const char kKey[] = "2026-12-23T09:35:11+00:00";

class EncryptedElement : public ::testing::Test {
 protected:
  void SetUp() override { fake_reset(); }
  void TearDown() override { EXPECT_TRUE(fake_all_released()); }

  // The Encrypted element of the record that a call writes for text, and
  // checks that the caller's text is left as it was; "(none)" when the call
  // wrote nothing.
  static std::string Element(const std::u16string& text) {
    std::u16string copy = text;
    int written = WriteAppInfoW(u"payload.xml", nullptr, copy.c_str());
    EXPECT_EQ(copy, text) << "the caller's text was changed";
    if (written != 1) return "(none)";
    std::string record = fake_record(u"payload.KTQ");
    EXPECT_EQ(record, WholeRecord(Between(record, "\">", "</KestrinLumoApplication>")));
    size_t start = record.find("<Encrypted ");
    size_t end = record.rfind("</KestrinLumoApplication>");
    if (start == std::string::npos || end == std::string::npos || end < start) return "(torn)";
    return record.substr(start, end - start);
  }
};

}  // namespace

TEST_F(EncryptedElement, Rc4UnderTheMd5OfTheKeyText) {
  const std::u16string cases[] = {u"", u"a", u"survey text", u"\u00e9\u00e8\u00e0",
                                  std::u16string(300, u'z')};
  for (const std::u16string& text : cases) {
    EXPECT_EQ(Element(text), "<Encrypted C=\"R\">" + Rc4Hex(kKey, Utf8Of(text)) + "</Encrypted>");
  }
}

TEST_F(EncryptedElement, ThreeTwoByteCharactersGiveTwelveDigits) {
  std::string element = Element(u"\u00e9\u00e8\u00e0");
  EXPECT_EQ(Between(element, "\">", "</").size(), 12u);
}

TEST_F(EncryptedElement, FallsBackToTheXorMaskWhenRc4IsUnavailable) {
  fake_machine().enhanced_provider = false;
  // 17 bytes: the last one reuses digest byte 0.
  std::string text = "seventeen bytes!!";
  ASSERT_EQ(text.size(), 17u);
  std::string element = Element(u"seventeen bytes!!");
  EXPECT_EQ(element, "<Encrypted C=\"X\">" + XorHex(kKey, text) + "</Encrypted>");
  std::string hex = Between(element, "\">", "</");
  ASSERT_EQ(hex.size(), 34u);
  EXPECT_EQ(std::stoi(hex.substr(32, 2), nullptr, 16) ^ '!',
            std::stoi(hex.substr(0, 2), nullptr, 16) ^ 's');
}

// Each step of the RC4 path in a call: the enhanced provider's open, the key
// text's hash, its data, the key and the encryption. The first call of each
// belongs to the RC4 key.
TEST_F(EncryptedElement, EachRc4StepFailureFallsBackToTheXorMask) {
  for (const char* operation :
       {"crypto_open_enhanced", "md5_create", "md5_update", "rc4_key", "rc4_encrypt"}) {
    SCOPED_TRACE(operation);
    fake_reset();
    fake_fail(operation);
    EXPECT_EQ(Element(u"abc"), "<Encrypted C=\"X\">" + XorHex(kKey, "abc") + "</Encrypted>");
    EXPECT_EQ(fake_machine().failed, std::vector<std::string>{operation});
    EXPECT_EQ(fake_files_in(kFolder), std::vector<std::u16string>{u"payload.KTQ"});
    EXPECT_TRUE(fake_all_released());
  }
}

// Without RC4, a mask that cannot be made leaves no form at all: the call
// gives 0 and writes nothing.
TEST_F(EncryptedElement, BothFormsFailingGivesNoRecord) {
  fake_machine().enhanced_provider = false;
  fake_fail("md5_create");  // the mask's hash, the first one a call makes without RC4
  EXPECT_EQ(Element(u"abc"), "(none)");
  EXPECT_EQ(fake_machine().failed, std::vector<std::string>{"md5_create"});
  EXPECT_EQ(fake_files_in(kFolder), std::vector<std::u16string>{});
}
