#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "record/encrypted_element.h"
#include "record/utf8_text.h"
#include "record_expectation.h"

namespace {

const char kKey[] = "2026-12-23T09:35:11+00:00";

class EncryptedElement : public ::testing::Test {
 protected:
  void SetUp() override { fake_reset(); }
  void TearDown() override { EXPECT_TRUE(fake_all_released()); }

  std::string Build(const std::string& text) {
    char* element = BuildEncryptedElement(text.c_str(), kKey);
    if (element == nullptr) return "(none)";
    std::string result(element);
    plat_heap_free(element);
    return result;
  }
};

}  // namespace

TEST_F(EncryptedElement, Rc4UnderTheMd5OfTheKeyText) {
  struct Case { std::string text; } cases[] = {
      {""}, {"a"}, {"survey text"}, {"\xc3\xa9\xc3\xa8\xc3\xa0"}, {std::string(300, 'z')}};
  for (const Case& c : cases) {
    EXPECT_EQ(Build(c.text), "<Encrypted C=\"R\">" + Rc4Hex(kKey, c.text) + "</Encrypted>");
  }
}

TEST_F(EncryptedElement, ThreeTwoByteCharactersGiveTwelveDigits) {
  std::string element = Build("\xc3\xa9\xc3\xa8\xc3\xa0");
  EXPECT_EQ(Between(element, "\">", "</").size(), 12u);
}

TEST_F(EncryptedElement, FallsBackToTheXorMaskWhenRc4IsUnavailable) {
  fake_machine().enhanced_provider = false;
  // 17 bytes: the last one reuses digest byte 0.
  std::string text = "seventeen bytes!!";
  ASSERT_EQ(text.size(), 17u);
  std::string element = Build(text);
  EXPECT_EQ(element, "<Encrypted C=\"X\">" + XorHex(kKey, text) + "</Encrypted>");
  std::string hex = Between(element, "\">", "</");
  EXPECT_EQ(std::stoi(hex.substr(32, 2), nullptr, 16) ^ '!',
            std::stoi(hex.substr(0, 2), nullptr, 16) ^ 's');
}

TEST_F(EncryptedElement, EachRc4StepFailureFallsBackAndBothFailingGivesNone) {
  // After the element's block: open, create, hash, derive, scratch, encrypt.
  for (long step = 2; step <= 7; ++step) {
    fake_reset();
    fake_machine().fail_at = step;
    std::string element = Build("abc");
    EXPECT_EQ(element, "<Encrypted C=\"X\">" + XorHex(kKey, "abc") + "</Encrypted>")
        << "step " << step << " failed " << fake_machine().failed.at(0);
    EXPECT_TRUE(fake_all_released());
  }
  fake_reset();
  fake_machine().enhanced_provider = false;
  fake_machine().fail_at = 3;  // heap, rc4 open (refused), then the XOR scratch
  EXPECT_EQ(Build("abc"), "(none)");
  fake_reset();
  fake_machine().fail_at = 1;  // the element's own block
  EXPECT_EQ(Build("abc"), "(none)");
  EXPECT_EQ(BuildEncryptedElement("abc", nullptr), nullptr);
}

TEST_F(EncryptedElement, CipherHelpersRefuseMissingInputsAndShortRoom) {
  const uint8_t data[] = {1, 2, 3};
  char out[7];
  EXPECT_EQ(XorMaskToHex(data, 3, kKey, out, 6), 0);
  EXPECT_EQ(XorMaskToHex(nullptr, 3, kKey, out, 7), 0);
  EXPECT_EQ(Rc4EncryptToHex(data, 3, nullptr, out, 7), 0);
  EXPECT_EQ(Rc4EncryptToHex(data, 3, kKey, out, 6), 0);
  EXPECT_EQ(Rc4EncryptToHex(data, 3, kKey, out, 7), 1);
}

TEST(Utf8Text, LengthMatchesTheConversionIncludingLoneSurrogates) {
  fake_reset();
  const std::u16string cases[] = {u"", u"abc", u"\u00e9\u20ac", u"\U0001F600",
                                  u"a\xD800" "b", u"\xDC00"};
  for (const std::u16string& text : cases) {
    char* utf8 = WideToUtf8(text.c_str());
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(Utf8LengthOfWide(text.c_str()), std::string(utf8).size());
    plat_heap_free(utf8);
  }
  char* lone = WideToUtf8(u"a\xD800");
  EXPECT_STREQ(lone, "a\xEF\xBF\xBD");
  plat_heap_free(lone);
  EXPECT_EQ(WideToUtf8(nullptr), nullptr);
  EXPECT_TRUE(fake_all_released());
}
