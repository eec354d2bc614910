#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "record/bounded_text.h"

TEST(BoundedText, RefusesZeroAndOversizedCapacityWithoutWriting) {
  char buffer[8];
  // The second capacity is far more than the buffer has, which is harmless only because the call
  // must refuse before it writes.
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
  // "ab" leaves room for two more characters and the terminator, so only "cd" is added.
  EXPECT_EQ(text_append(buffer, sizeof buffer, "cdef"), TEXT_CUT);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(text_format(buffer, sizeof buffer, "%s-%d", "ab", 1234), TEXT_CUT);
  EXPECT_STREQ(buffer, "ab-1");
  EXPECT_EQ(text_format(buffer, sizeof buffer, "%d", 42), TEXT_OK);
  EXPECT_STREQ(buffer, "42");
}

// With no terminator inside the capacity there is no end to append to, so the four bytes must stay
// as they were.
TEST(BoundedText, AppendAddsNothingWhenNoTerminatorWithinCapacity) {
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(text_append(buffer, sizeof buffer, "x"), TEXT_INVALID);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST(BoundedText, WideCopyFollowsTheSameRules) {
  zchar buffer[4];
  // The capacity counts units and not bytes, hence 4 and not sizeof buffer.
  EXPECT_EQ(wide_copy(buffer, 4, u"ab"), TEXT_OK);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  EXPECT_EQ(wide_copy(buffer, 4, u"abcd"), TEXT_CUT);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(wide_copy(buffer, 0, u"ab"), TEXT_INVALID);
}
