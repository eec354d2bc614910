#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "pipeline/record_name.h"
#include "record_name_cases.h"

TEST(RecordName, ExtensionIsReplacedByKtq) {
  fake_reset();
  for (const RecordNameCase& c : kRecordNameCases) {
    zchar path[PLAT_PATH_CAPACITY];
    ASSERT_EQ(BuildDataFolderPath(path), 1);
    ASSERT_EQ(AppendRecordName(path, c.name.c_str()), 1);
    EXPECT_EQ(std::u16string(path), u"C:\\ProgramData\\KestrinZentor\\" + c.record);
  }
}

TEST(RecordName, NamesThatWouldLeaveTheDataFolderAreRefused) {
  const char16_t* refused[] = {
      u"", u"\\x.txt", u"/x.txt", u"\\\\server\\share\\x", u"//server/share/x",
      u"C:\\x.txt", u"C:x.txt", u"a:b", u"..", u"..\\x", u"../x", u"a\\..\\..\\x",
      u"a/../x", u"sub\\..",
  };
  for (const char16_t* name : refused)
    EXPECT_EQ(IsSafeRecordName(name), 0) << std::string(name, name + std::u16string(name).size());
  EXPECT_EQ(IsSafeRecordName(nullptr), 0);
  const char16_t* allowed[] = {u"a.txt", u"sub\\a.txt", u"sub/a", u"..a", u"a..", u"a..b\\c", u"..."};
  for (const char16_t* name : allowed) EXPECT_EQ(IsSafeRecordName(name), 1);
}

TEST(RecordName, PathsThatDoNotFitAreRefused) {
  fake_reset();
  zchar path[PLAT_PATH_CAPACITY];
  ASSERT_EQ(BuildDataFolderPath(path), 1);
  size_t base = std::u16string(path).size() + 1;  // with the separator
  // The longest name whose record path still fits 259 units.
  std::u16string fits(PLAT_PATH_CAPACITY - 1 - base - 4, u'n');
  ASSERT_EQ(AppendRecordName(path, fits.c_str()), 1);
  EXPECT_EQ(std::u16string(path).size(), 259u);
  // One more unit: the name itself fits, ".KTQ" does not.
  ASSERT_EQ(BuildDataFolderPath(path), 1);
  EXPECT_EQ(AppendRecordName(path, (fits + u"n").c_str()), 0);
  // A long extension makes room for ".KTQ".
  ASSERT_EQ(BuildDataFolderPath(path), 1);
  EXPECT_EQ(AppendRecordName(path, (fits + u".abcdef").c_str()), 0)
      << "the name itself does not fit the path";
  ASSERT_EQ(BuildDataFolderPath(path), 1);
  EXPECT_EQ(AppendRecordName(path, (fits.substr(3) + u".abcdef").c_str()), 1);
  fake_machine().app_data = std::u16string(250, u'p');
  EXPECT_EQ(BuildDataFolderPath(path), 0);
}
