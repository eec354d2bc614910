/*
 * Compares the encrypted element with hex worked out apart from the library, and checks that
 * measuring UTF-16 text as UTF-8 agrees with converting it. Build sends a text through the writer
 * on the fake platform. RC4 is tried first, a failed step there leads to the XOR mask, and a
 * failure of that too yields no element. The fake keeps its faults and recorded failures in shared
 * state, so a test starts from fake_reset.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "record/encrypted_element.h"
#include "record/utf8_text.h"
#include "record_expectation.h"

namespace {

// The key is the text of a date as it stands in a record; the ciphers use its MD5, not these
// characters.
const char kKey[] = "2026-12-23T09:35:11+00:00";

class EncryptedElement : public ::testing::Test {
 protected:
  void SetUp() override { fake_reset(); }
  void TearDown() override { EXPECT_TRUE(fake_all_released()); }

  // Opens the enhanced provider as the pipeline does, writes the element
  // into a block with one guard byte after it and checks that the caller's
  // text is left as it was.
  std::string Build(const std::string& text) {
    PlatCrypto* enhanced = nullptr;
    // A failed open becomes a null handle, which the writer takes as a cue for the XOR form rather
    // than as an error.
    if (!plat_crypto_open(PLAT_PROVIDER_ENHANCED, &enhanced)) enhanced = nullptr;
    std::string copy = text;
    // The guard sits right behind the element, so even a terminating zero would overwrite it: for
    // 3 bytes the element fills 35 and the guard is at index 35.
    std::string block(EncryptedElementLength(text.size()) + 1, '#');
    int written = WriteEncryptedElement(enhanced, copy.c_str(), copy.size(), kKey, &block[0]);
    plat_crypto_close(enhanced);
    EXPECT_EQ(copy, text) << "the caller's text was changed";
    if (!written) return "(none)";
    EXPECT_EQ(block.back(), '#') << "written past the element";
    block.pop_back();
    return block;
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
  // Byte 16 is at digits 32 and 33. XOR with its plain character gives back the mask byte, which
  // must equal the one under byte 0, as 16 % 16 is 0.
  EXPECT_EQ(std::stoi(hex.substr(32, 2), nullptr, 16) ^ '!',
            std::stoi(hex.substr(0, 2), nullptr, 16) ^ 's');
}

TEST_F(EncryptedElement, EachRc4StepFailureFallsBackAndBothFailingGivesNone) {
  // Each step of the RC4 path: the enhanced open, create, hash, derive,
  // encrypt.
  for (const char* operation :
       {"crypto_open_enhanced", "md5_create", "md5_update", "rc4_key", "rc4_encrypt"}) {
    fake_reset();
    fake_fail(operation);
    std::string element = Build("abc");
    EXPECT_EQ(element, "<Encrypted C=\"X\">" + XorHex(kKey, "abc") + "</Encrypted>")
        << operation;
    // Exactly one recorded failure shows that the named step was reached and that the XOR path
    // then ran without one.
    EXPECT_EQ(fake_machine().failed, std::vector<std::string>{operation});
    EXPECT_TRUE(fake_all_released());
  }
  fake_reset();
  fake_machine().enhanced_provider = false;
  fake_fail("crypto_open");  // the XOR path's own provider
  EXPECT_EQ(Build("abc"), "(none)");
  char out[64];
  // The handle may be null, as Build shows, so these two refusals come from the missing key and
  // the missing text.
  EXPECT_EQ(WriteEncryptedElement(nullptr, "abc", 3, nullptr, out), 0);
  EXPECT_EQ(WriteEncryptedElement(nullptr, nullptr, 3, kKey, out), 0);
  EXPECT_EQ(EncryptedElementLength(3), 35u);
}

TEST_F(EncryptedElement, CipherHelpersRefuseMissingInputsAndShortRoom) {
  const uint8_t data[] = {1, 2, 3};
  // Three bytes need six digits and a terminator, so 7 is the least room and 6 falls one short.
  char out[7];
  EXPECT_EQ(XorMaskToHex(data, 3, kKey, out, 6), 0);
  EXPECT_EQ(XorMaskToHex(nullptr, 3, kKey, out, 7), 0);
  PlatCrypto* enhanced = nullptr;
  ASSERT_EQ(plat_crypto_open(PLAT_PROVIDER_ENHANCED, &enhanced), 1);
  EXPECT_EQ(Rc4EncryptToHex(enhanced, data, 3, nullptr, out, 7), 0);
  EXPECT_EQ(Rc4EncryptToHex(enhanced, data, 3, kKey, out, 6), 0);
  EXPECT_EQ(Rc4EncryptToHex(nullptr, data, 3, kKey, out, 7), 0);
  // The same call with nothing missing succeeds, which ties each RC4 refusal above to its one
  // changed argument.
  EXPECT_EQ(Rc4EncryptToHex(enhanced, data, 3, kKey, out, 7), 1);
  EXPECT_EQ(std::string(out), Rc4Hex(kKey, std::string("\x01\x02\x03")));
  plat_crypto_close(enhanced);
}

TEST(Utf8Text, LengthMatchesTheConversionIncludingLoneSurrogates) {
  fake_reset();
  // \xD800 is a surrogate without its partner. The literal is split before b because b is a hex
  // digit and would join the escape.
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

// The length and the copy agree wherever a non-ASCII character or the
// terminator falls against the four-unit words the scans read, from every
// start alignment.
TEST(Utf8Text, LengthAndCopyAtEveryPositionAndAlignment) {
  fake_reset();
  const std::u16string others[] = {u"\u00e9", u"\u20ac", u"\U0001F600", u"\xD800"};
  const size_t widths[] = {2, 3, 4, 3};
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t length = 0; length <= 13; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        for (size_t o = 0; o < 4; ++o) {
          std::u16string text(length, u'a');
          for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(u'!' + i);
          if (at < length) text.replace(at, 1, others[o]);
          std::u16string block(offset, u'#');
          block += text;
          const char16_t* start = block.c_str() + offset;
          // One ASCII byte gives way to the character's width: with length 5 and the three-byte
          // euro sign, 5 + 2 = 7. The emoji adds a second unit but still counts as one character
          // of four bytes.
          size_t expected = length + (at < length ? widths[o] - 1 : 0);
          ASSERT_EQ(Utf8LengthOfWide(start), expected)
              << "offset " << offset << " length " << length << " at " << at;
          char* utf8 = WideToUtf8OfLength(start, expected);
          ASSERT_NE(utf8, nullptr);
          EXPECT_EQ(std::string(utf8).size(), expected);
          plat_heap_free(utf8);
        }
      }
    }
  }
  EXPECT_EQ(WideToUtf8OfLength(u"abc", 2), nullptr) << "a wrong length is refused";
  EXPECT_EQ(WideToUtf8OfLength(u"abc", 4), nullptr) << "a wrong length is refused";
  EXPECT_TRUE(fake_all_released());
}
