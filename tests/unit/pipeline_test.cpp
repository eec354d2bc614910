#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "pipeline/data_folder.h"
#include "record_expectation.h"
#include "zentor/appinfo.h"

namespace {

const std::u16string kFolder = kFakeDataFolder;

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_reset();
    fake_set_string_setting(u"guid", u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  }
  void TearDown() override { EXPECT_TRUE(fake_all_released()); }
};

std::string ExpectedBody(const std::string& date, const std::string& text) {
  return "<Version>3.2</Version><OSVersion>W.10.0.19045.0.0.9</OSVersion>"
         "<Date>" +
         date +
         "</Date><Locale>1033</Locale>"
         "<ID>{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}</ID>"
         "<Encrypted C=\"R\">" +
         Rc4Hex(date, text) + "</Encrypted>";
}

}  // namespace

TEST_F(Pipeline, WritesTheWholeRecordByteForByte) {
  ASSERT_EQ(WriteAppInfoW(u"app.xml", u"ignored", u"Gr\u00fc\u00dfe \u2713"), 1);
  std::string expected = WholeRecord(ExpectedBody("2026-12-23T09:35:11+00:00",
                                                  "Gr\xc3\xbc\xc3\x9f"
                                                  "e \xe2\x9c\x93"));
  EXPECT_EQ(fake_record(u"app.KTQ"), expected);
  EXPECT_EQ(DecipherPayload(fake_record(u"app.KTQ")),
            "Gr\xc3\xbc\xc3\x9f"
            "e \xe2\x9c\x93");
  EXPECT_EQ(fake_files_in(kFolder), std::vector<std::u16string>{u"app.KTQ"})
      << "no temporary file is left";
}

// One call opens the settings key once, for the gate and the identifier,
// and asks for the system's version once; the key is closed before the
// record is written.
TEST_F(Pipeline, OpensTheSettingsKeyOnceAndAsksForTheVersionOnce) {
  fake_machine().version = {6, 1, 7601, PLAT_FAMILY_NT, 1, 0};
  ASSERT_EQ(WriteAppInfoW(u"once.xml", nullptr, u"x"), 1);
  const auto& trace = fake_machine().trace;
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "settings_open"), 1);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "settings_read"), 4);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "os_version"), 1);
  EXPECT_NE(fake_record(u"once.KTQ").find("<OSVersion>W.6.1.7601.1.0.9</OSVersion>"),
            std::string::npos);
  EXPECT_NE(fake_record(u"once.KTQ").find("<ID>{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}</ID>"),
            std::string::npos);
}

// The SUM is the MD5 of exactly the body, in upper-case hex; any step of
// its hash that fails ends the call with 0 and leaves nothing. In the RC4
// form the first hash is the key's, so the SUM's is the second, its data
// the second update and its value the first read.
TEST_F(Pipeline, SumIsTheMd5OfTheBodyAndItsFailuresGiveZero) {
  ASSERT_EQ(WriteAppInfoW(u"sum.xml", nullptr, u"abc"), 1);
  std::string record = fake_record(u"sum.KTQ");
  std::string body = Between(record, "\">", "</KestrinLumoApplication>");
  EXPECT_EQ(Between(record, "SUM=\"", "\""), Md5Hex(body));
  EXPECT_EQ(Md5Hex(body).find_first_of("abcdef"), std::string::npos);
  const FaultRule faults[] = {{"md5_create", 2, FaultKind::kTransient},
                              {"md5_update", 2, FaultKind::kTransient},
                              {"md5_value", 1, FaultKind::kTransient}};
  for (const FaultRule& fault : faults) {
    SCOPED_TRACE(fault.operation);
    fake_reset();
    fake_fail(fault.operation, fault.nth, fault.kind);
    EXPECT_EQ(WriteAppInfoW(u"sum.xml", nullptr, u"abc"), 0);
    EXPECT_EQ(fake_machine().failed, std::vector<std::string>{fault.operation});
    EXPECT_EQ(fake_files_in(kFolder), std::vector<std::u16string>{});
    EXPECT_TRUE(fake_all_released());
  }
}

TEST_F(Pipeline, CreatesTheDataFolderOnceWithItsAccessControlList) {
  ASSERT_EQ(WriteAppInfoW(u"one", nullptr, u"x"), 1);
  ASSERT_EQ(WriteAppInfoW(u"two", nullptr, u"y"), 1);
  // Two calls and one entry: the second found the folder and did not create it again.
  EXPECT_EQ(fake_machine().folder_security, std::vector<std::u16string>{kDataFolderSddl});
  EXPECT_EQ(std::u16string(kDataFolderSddl),
            u"D:(A;OICI;GWGRSDDTDC;;;BU)(A;OICI;GWGRSDDTDC;;;AU)(A;OICI;GA;;;BA)(A;OICI;GA;;;SY)");
}

TEST_F(Pipeline, FolderIsCreatedWithDefaultSecurityWhenTheDescriptorFails) {
  fake_fail("security_from_sddl");
  ASSERT_EQ(WriteAppInfoW(u"app", nullptr, u"x"), 1);
  ASSERT_EQ(fake_machine().failed, std::vector<std::string>{"security_from_sddl"});
  EXPECT_EQ(fake_record(u"app.KTQ").substr(0, 5), "<?xml");
  // The empty entry is a folder made without a descriptor; losing the descriptor does not stop the
  // record.
  EXPECT_EQ(fake_machine().folder_security, std::vector<std::u16string>{u""});
}

TEST_F(Pipeline, ASecondCallReplacesTheRecordCompletely) {
  ASSERT_EQ(WriteAppInfoW(u"same.txt", nullptr, u"a much longer first survey text"), 1);
  fake_machine().local_time.second = 12;
  ASSERT_EQ(WriteAppInfoW(u"same.txt", nullptr, u"short"), 1);
  EXPECT_EQ(fake_record(u"same.KTQ"),
            WholeRecord(ExpectedBody("2026-12-23T09:35:12+00:00", "short")));
}

TEST_F(Pipeline, SameTextInAnotherSecondGivesAnotherPayload) {
  ASSERT_EQ(WriteAppInfoW(u"a", nullptr, u"same"), 1);
  ASSERT_EQ(WriteAppInfoW(u"b", nullptr, u"same"), 1);
  // The date is the sole key input, so a and b, written in the same second, match, while c has
  // another keystream.
  fake_machine().local_time.second = 59;
  ASSERT_EQ(WriteAppInfoW(u"c", nullptr, u"same"), 1);
  auto payload = [](const std::string& r) { return Between(r, "C=\"R\">", "</"); };
  EXPECT_EQ(payload(fake_record(u"a.KTQ")), payload(fake_record(u"b.KTQ")));
  EXPECT_NE(payload(fake_record(u"a.KTQ")), payload(fake_record(u"c.KTQ")));
}

TEST_F(Pipeline, FallsBackToTheXorFormWhenRc4IsUnavailable) {
  fake_machine().enhanced_provider = false;
  ASSERT_EQ(WriteAppInfoW(u"x", nullptr, u"more than sixteen bytes"), 1);
  std::string record = fake_record(u"x.KTQ");
  EXPECT_NE(record.find("<Encrypted C=\"X\">" +
                        XorHex("2026-12-23T09:35:11+00:00", "more than sixteen bytes")),
            std::string::npos);
  EXPECT_EQ(DecipherPayload(record), "more than sixteen bytes");
}

TEST_F(Pipeline, EmptySurveyTextAndMissingIdentifier) {
  fake_machine().settings.clear();
  ASSERT_EQ(WriteAppInfoW(u"empty", nullptr, u""), 1);
  std::string record = fake_record(u"empty.KTQ");
  EXPECT_NE(record.find("<ID></ID><Encrypted C=\"R\"></Encrypted></KestrinLumoApplication>"),
            std::string::npos);
  // The first "> in a record closes the SUM attribute, so this cuts out the body, and WholeRecord
  // works its sum out anew.
  EXPECT_EQ(record, WholeRecord(Between(record, "\">", "</KestrinLumoApplication>")));
}

TEST_F(Pipeline, BadArgumentsGiveZeroAndWriteNothing) {
  struct Case {
    const char16_t* name;
    const char16_t* text;
  } cases[] = {
      {nullptr, u"text"},
      {u"app", nullptr},
      {u"", u"text"},
      {u"..\\escape", u"text"},
      {u"C:\\Windows\\evil", u"text"},
      {u"\\\\server\\share\\x", u"text"},
      {u"//rooted", u"text"},
      {u"sub\\..\\..\\x", u"text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteAppInfoW(c.name, nullptr, c.text), 0);
  }
  EXPECT_TRUE(fake_machine().files.empty());
  const auto& trace = fake_machine().trace;
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "heap_alloc"), 0) << "refused before any work";
}

TEST_F(Pipeline, NullReservedHasNoEffect) {
  ASSERT_EQ(WriteAppInfoW(u"r1", nullptr, u"t"), 1);
  ASSERT_EQ(WriteAppInfoW(u"r2", u"anything at all", u"t"), 1);
  EXPECT_EQ(fake_record(u"r1.KTQ"), fake_record(u"r2.KTQ"));
}

TEST_F(Pipeline, ARegularFileWhereTheDataFolderShouldBeGivesZero) {
  fake_machine().files[kFolder] = "not a folder";
  EXPECT_EQ(WriteAppInfoW(u"app", nullptr, u"x"), 0);
  // The one entry is the file set up above, so no record or temporary file was added.
  EXPECT_EQ(fake_machine().files.size(), 1u);
}

TEST_F(Pipeline, AFolderMadeByAnotherCallerMeanwhileIsUsed) {
  fake_machine().folder_made_by_another_caller = true;
  ASSERT_EQ(WriteAppInfoW(u"first", nullptr, u"x"), 1);
  EXPECT_EQ(fake_record(u"first.KTQ").substr(0, 5), "<?xml");
}

TEST_F(Pipeline, MissingSubfolderGivesZeroAndNoFileButTheDataFolderIsMade) {
  EXPECT_EQ(WriteAppInfoW(u"nosuchdir\\app.txt", nullptr, u"x"), 0);
  EXPECT_TRUE(fake_machine().files.empty());
  EXPECT_EQ(fake_machine().directories.count(kFolder), 1u);
  fake_machine().directories.insert(kFolder + u"\\sub");
  EXPECT_EQ(WriteAppInfoW(u"sub/app.txt", nullptr, u"x"), 1);
  EXPECT_EQ(fake_record(u"sub\\app.KTQ").substr(0, 5), "<?xml");
}

TEST_F(Pipeline, TemporaryNameCollisionsAreSteppedOver) {
  fake_machine().directories.insert(kFolder);
  fake_machine().files[kFolder + u"\\~ktq00000ABC00000DEF.tmp"] = "stale";
  ASSERT_EQ(WriteAppInfoW(u"app", nullptr, u"x"), 1);
  EXPECT_EQ(fake_machine().files[kFolder + u"\\~ktq00000ABC00000DEF.tmp"], "stale");
  // The two files are the stale one and the record; the call's own temporary file is gone.
  EXPECT_EQ(fake_files_in(kFolder).size(), 2u);
}

TEST_F(Pipeline, TooLongNameGivesZero) {
  std::u16string name(240, u'n');
  // The folder and its separator take 29 units, so the path would need 269 even with no extension,
  // past the 259 that fit.
  EXPECT_EQ(WriteAppInfoW(name.c_str(), nullptr, u"x"), 0);
  EXPECT_EQ(fake_files_in(kFolder).size(), 0u);
}

TEST_F(Pipeline, SurveyTextBeyondTheSizeLimitIsRefusedBeforeAnyAllocation) {
  // Three UTF-8 bytes per unit: 2n + 45 passes 2,147,483,647.
  std::u16string huge(357913942, u'\u20ac');
  // 357,913,942 units become 1,073,741,826 bytes, and their digits alone, 2,147,483,652, pass the
  // limit. The length has to be counted without a block from the heap.
  EXPECT_EQ(WriteAppInfoW(u"huge", nullptr, huge.c_str()), 0);
  const auto& trace = fake_machine().trace;
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "heap_alloc"), 0);
}
