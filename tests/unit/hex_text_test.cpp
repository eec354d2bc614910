#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "record/hex_text.h"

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
