#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "record/utf8_text.h"

TEST(Utf8Text, LengthMatchesTheConversionIncludingLoneSurrogates) {
  fake_reset();
  const std::u16string cases[] = {u"",
                                  u"abc",
                                  u"\u00e9\u20ac",
                                  u"\U0001F600",
                                  u"a\xD800"
                                  "b",
                                  u"\xDC00"};
  for (const std::u16string& text : cases) {
    char* utf8 = WideToUtf8(text.c_str());
    ASSERT_NE(utf8, nullptr);
    size_t units = 0;
    EXPECT_EQ(Utf8LengthAndUnits(text.c_str(), &units), std::string(utf8).size());
    EXPECT_EQ(units, text.size());
    plat_heap_free(utf8);
  }
  char* lone = WideToUtf8(u"a\xD800");
  EXPECT_STREQ(lone, "a\xEF\xBF\xBD");
  plat_heap_free(lone);
  EXPECT_EQ(WideToUtf8(nullptr), nullptr);
  EXPECT_TRUE(fake_all_released());
}

// The length, the units, the fitting scan and the conversion of a run of
// units agree wherever a non-ASCII character or the terminator falls
// against the four-unit words and the sixteen-unit blocks the scans read,
// from every start alignment.
TEST(Utf8Text, LengthFitAndConversionAtEveryPositionAndAlignment) {
  fake_reset();
  const std::u16string others[] = {u"\u00e9", u"\u20ac", u"\U0001F600", u"\xD800"};
  const size_t widths[] = {2, 3, 4, 3};
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length = 0; length <= 48; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        for (size_t o = 0; o < 4; ++o) {
          std::u16string text(length, u'a');
          for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(u'!' + i);
          if (at < length) text.replace(at, 1, others[o]);
          std::u16string block(offset, u'#');
          block += text;
          const char16_t* start = block.c_str() + offset;
          size_t expected = length + (at < length ? widths[o] - 1 : 0);
          size_t units = 0;
          ASSERT_EQ(Utf8LengthAndUnits(start, &units), expected)
              << "offset " << offset << " length " << length << " at " << at;
          ASSERT_EQ(units, text.size());
          size_t bytes = 0;
          EXPECT_EQ(Utf8UnitsFitting(start, units, expected, &bytes), units);
          EXPECT_EQ(bytes, expected);
          if (units == 0) continue;
          char* whole = WideToUtf8(start);
          ASSERT_NE(whole, nullptr);
          std::string part(expected, '\0');
          EXPECT_EQ(plat_utf16_to_utf8_part(start, static_cast<int>(units), &part[0],
                                            static_cast<int>(expected)),
                    static_cast<int>(expected));
          EXPECT_EQ(part, std::string(whole));
          plat_heap_free(whole);
        }
      }
    }
  }
  EXPECT_TRUE(fake_all_released());
}

// A run that fits stops before a character that does not, and never between
// the two units of a pair.
TEST(Utf8Text, FittingStopsBeforeTheCharacterThatDoesNotFit) {
  struct Case {
    std::u16string text;
    size_t capacity, units, bytes;
  } cases[] = {
      {u"abc", 2, 2, 2},         {u"a\u00e9", 2, 1, 1},     {u"a\u00e9", 3, 2, 3},
      {u"\U0001F600x", 3, 0, 0}, {u"\U0001F600x", 4, 2, 4}, {u"\U0001F600x", 5, 3, 5},
      {u"\xD800x", 3, 1, 3},     {u"\u20ac", 2, 0, 0},      {u"abc", 0, 0, 0},
  };
  for (const Case& c : cases) {
    size_t bytes = 99;
    EXPECT_EQ(Utf8UnitsFitting(c.text.c_str(), c.text.size(), c.capacity, &bytes), c.units)
        << c.capacity;
    EXPECT_EQ(bytes, c.bytes) << c.capacity;
  }
}
