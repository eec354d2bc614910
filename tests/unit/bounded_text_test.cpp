#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "record/bounded_text.h"
#include "record/hex_text.h"

TEST(BoundedText, RefusesZeroAndOversizedCapacityWithoutWriting) {
  char buffer[8];
  for (size_t capacity : {size_t{0}, TEXT_CAPACITY_MAX + 1}) {
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(text_copy(buffer, capacity, "abc"), TEXT_INVALID);
    EXPECT_EQ(text_append(buffer, capacity, "abc"), TEXT_INVALID);
    EXPECT_EQ(text_format(buffer, capacity, "%d", 12), TEXT_INVALID);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "xxxxxxxx");
  }
}

TEST(BoundedText, CutsAtCapacityLessOneAndAlwaysTerminates) {
  char buffer[5];
  EXPECT_EQ(text_copy(buffer, sizeof buffer, "abcdefgh"), TEXT_CUT);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(text_copy(buffer, sizeof buffer, "ab"), TEXT_OK);
  EXPECT_EQ(text_append(buffer, sizeof buffer, "cdef"), TEXT_CUT);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(text_format(buffer, sizeof buffer, "%s-%d", "ab", 1234), TEXT_CUT);
  EXPECT_STREQ(buffer, "ab-1");
  EXPECT_EQ(text_format(buffer, sizeof buffer, "%d", 42), TEXT_OK);
  EXPECT_STREQ(buffer, "42");
}

TEST(BoundedText, AppendAddsNothingWhenNoTerminatorWithinCapacity) {
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(text_append(buffer, sizeof buffer, "x"), TEXT_INVALID);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST(BoundedText, WideCopyFollowsTheSameRules) {
  zchar buffer[4];
  EXPECT_EQ(wide_copy(buffer, 4, u"ab"), TEXT_OK);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  EXPECT_EQ(wide_copy(buffer, 4, u"abcd"), TEXT_CUT);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(wide_copy(buffer, 0, u"ab"), TEXT_INVALID);
}

TEST(HexText, WritesUpperCaseHighNibbleFirstAndRefusesShortBuffers) {
  const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF, 0x10};
  char out[16];
  ASSERT_EQ(BytesToHexText(bytes, 5, out, 11), 1);
  EXPECT_STREQ(out, "000FA5FF10");

  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(BytesToHexText(bytes, 5, out, 10), 0);
  EXPECT_EQ(out[0], 'x') << "nothing is written when the room is short";
  EXPECT_EQ(BytesToHexText(bytes, 5, nullptr, 11), 0);

  ASSERT_EQ(BytesToHexText(bytes, 0, out, 1), 1);
  EXPECT_STREQ(out, "");
}

TEST(HexText, EveryByteValueRoundTrips) {
  uint8_t bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  char out[513];
  ASSERT_EQ(BytesToHexText(bytes, 256, out, sizeof out), 1);
  for (int i = 0; i < 256; ++i) {
    char pair[3] = {out[2 * i], out[2 * i + 1], 0};
    EXPECT_EQ(std::stoi(pair, nullptr, 16), i);
    for (char c : std::string(pair)) EXPECT_FALSE(c >= 'a' && c <= 'f');
  }
}

// The in-place form against the plain writer, across the sixteen- and
// eight-byte steps and the bytes left after them, and over every byte
// value; the byte after the terminator is untouched.
TEST(HexText, InPlaceExpansionEqualsTheWriterForEveryLength) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 72; ++n) lengths.push_back(n);
  for (size_t n : {255, 256, 257, 300}) lengths.push_back(n);
  for (size_t n : lengths) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
      bytes[i] = static_cast<char>(n >= 255 ? i & 0xFF : (i * 37 + 11) & 0xFF);
    std::string expected(2 * n + 1, '\0');
    ASSERT_EQ(BytesToHexText(reinterpret_cast<const uint8_t*>(bytes.data()), n, &expected[0],
                             expected.size()),
              1);
    std::string block(2 * n + 2, '#');
    std::memcpy(&block[n], bytes.data(), n);
    ExpandHexInPlace(n, &block[0]);
    EXPECT_EQ(block.substr(0, 2 * n + 1), expected) << "n = " << n;
    EXPECT_EQ(block[2 * n + 1], '#') << "n = " << n;
  }
}
