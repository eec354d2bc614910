#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "hostile_names.h"
#include "pipeline/record_name.h"
#include "record_name_cases.h"

namespace {

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The record path AppendRecordName gives for name, or "" when it refuses.
std::u16string RecordPath(const std::u16string& name) {
  zchar path[PLAT_PATH_CAPACITY];
  if (BuildDataFolderPath(path) != 1) return u"(no data folder)";
  size_t final_component = 0;
  if (AppendRecordName(path, name.c_str(), &final_component) != 1) return u"";
  return path;
}

}  // namespace

TEST(RecordName, ExtensionIsReplacedByKtq) {
  fake_reset();
  for (const RecordNameCase& c : kRecordNameCases) {
    std::u16string expected = u"C:\\ProgramData\\KestrinZentor\\" + c.record;
    for (char16_t& unit : expected)
      if (unit == u'/') unit = u'\\';
    EXPECT_EQ(RecordPath(c.name), expected) << Narrow(c.name);
  }
}

TEST(RecordName, HostileNamesAreRefusedByTheirRule) {
  fake_reset();
  for (const HostileNameCase& c : kHostileNames) {
    EXPECT_EQ(CheckRecordName(c.name.c_str()), c.rule) << Narrow(c.name);
    EXPECT_EQ(RecordPath(c.name), u"") << Narrow(c.name);
  }
  EXPECT_EQ(CheckRecordName(nullptr), NAME_EMPTY);
  for (const char16_t* name : kAllowedNames) {
    EXPECT_EQ(CheckRecordName(name), NAME_OK) << Narrow(name);
    EXPECT_NE(RecordPath(name), u"") << Narrow(name);
  }
}

// The fake joins as PathAppendW does; a join that changes what was there
// before, drops or rewrites a component is refused, whatever the name rules
// let through.
TEST(RecordName, AJoinThatCanonicalisesIsRefused) {
  fake_reset();
  zchar path[PLAT_PATH_CAPACITY];
  ASSERT_EQ(BuildDataFolderPath(path), 1);
  std::u16string folder = path;
  ASSERT_EQ(plat_path_append(path, u"..x"), 1);
  EXPECT_EQ(std::u16string(path), u"C:\\ProgramDatax") << "the fake escapes as Wine does";
  // Whatever the join does beyond adding a separator and the component is
  // refused, even for a name no rule refuses.
  const char16_t* rewrites[] = {u"C:\\ProgramData\\x", u"C:\\ProgramData\\KestrinZentor\\X",
                                u"C:\\ProgramData\\KestrinZentor/x",
                                u"C:\\ProgramData\\KestrinZentor\\x\\y"};
  for (const char16_t* rewrite : rewrites) {
    fake_machine().join_result = rewrite;
    EXPECT_EQ(RecordPath(u"x"), u"") << Narrow(rewrite);
  }
  fake_machine().join_result.clear();
  EXPECT_EQ(RecordPath(u"x"), folder + u"\\x.KTQ");
}

TEST(RecordName, PathsThatDoNotFitAreRefused) {
  fake_reset();
  zchar path[PLAT_PATH_CAPACITY];
  ASSERT_EQ(BuildDataFolderPath(path), 1);
  size_t base = std::u16string(path).size() + 1;  // with the separator
  // The longest name whose record path still fits 259 units.
  std::u16string fits(PLAT_PATH_CAPACITY - 1 - base - 4, u'n');
  EXPECT_EQ(RecordPath(fits).size(), 259u);
  // One more unit: the name itself fits, ".KTQ" does not.
  EXPECT_EQ(RecordPath(fits + u"n"), u"");
  EXPECT_EQ(RecordPath(fits + u".abcdef"), u"") << "the name itself does not fit the path";
  EXPECT_NE(RecordPath(fits.substr(3) + u".abcdef"), u"") << "a long extension makes room";
  // Deep subfolders count the same way.
  std::u16string deep = std::u16string(100, u'a') + u"\\" + std::u16string(100, u'b') + u"\\";
  std::u16string leaf(PLAT_PATH_CAPACITY - 1 - base - deep.size() - 4, u'c');
  EXPECT_EQ(RecordPath(deep + leaf).size(), 259u);
  EXPECT_EQ(RecordPath(deep + leaf + u"c"), u"");
  fake_machine().app_data = std::u16string(250, u'p');
  EXPECT_EQ(BuildDataFolderPath(path), 0);
}
