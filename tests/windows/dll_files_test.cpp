// Where the DLL puts its record, and what it refuses to write, on Wine's
// real file system.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "record_check.h"
#include "zentor/appinfo.h"

using namespace record_check;

TEST(RecordCheck, OwnMd5AndRc4GiveTheKnownAnswers) {
  EXPECT_EQ(Md5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Md5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Md5Hex("1234567890123456789012345678901234567890"
                   "1234567890123456789012345678901234567890"),
            "57EDF4A22BE3C955AC49DA2E2107B67A");
  Digest key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(UpperHex(Rc4(key, std::string(16, '\0'))), "9AC7CC9A609D1EF7B2932899CDE41B97");
}

TEST(RecordFile, NameGetsTheKtqExtension) {
  struct Case {
    std::wstring name;
    std::wstring record;
  } cases[] = {
      {L"names-app.xml", L"names-app.KTQ"},
      {L"names-a.b.c", L"names-a.b.KTQ"},
      {L"names-plain", L"names-plain.KTQ"},
      {L"names-upper.KTQ", L"names-upper.KTQ"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(WriteAppInfoW(c.name.c_str(), nullptr, L"named"), 1);
    Record record;
    EXPECT_TRUE(ReadRecord(c.record, &record));
    if (c.name != c.record) EXPECT_FALSE(Exists(RecordPath(c.name)));
  }
}

// A subfolder of its own, so the listing is not disturbed by other tests.
TEST(RecordFile, SecondCallReplacesTheRecordAndLeavesNothingElse) {
  const std::wstring folder = RecordPath(L"replace-check");
  RemoveFolder(folder);
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
  ASSERT_EQ(WriteAppInfoW(L"replace-check\\rec.txt", nullptr, L"a first, longer survey text"), 1);
  ASSERT_EQ(WriteAppInfoW(L"replace-check\\rec.txt", nullptr, L"second"), 1);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::wstring>{L"rec.KTQ"});
  Record record;
  ASSERT_TRUE(ReadRecord(L"replace-check\\rec.KTQ", &record));
  EXPECT_EQ(DecipherPayload(record), std::string("second"));
}

// Two threads racing on one name: whatever each call reports, the record
// left is whole and one writer's, and no temporary file stays behind.
TEST(RecordFile, ConcurrentCallsOnOneNameLeaveAWholeRecord) {
  const std::wstring folder = RecordPath(L"race-check");
  RemoveFolder(folder);
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
  const std::wstring texts[] = {L"first writer's survey text", L"second"};
  int written[2] = {0, 0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        written[t] += WriteAppInfoW(L"race-check\\rec.txt", nullptr, texts[t].c_str());
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_GT(written[0], 0);
  EXPECT_GT(written[1], 0);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::wstring>{L"rec.KTQ"});
  Record record;
  ASSERT_TRUE(ReadRecord(L"race-check\\rec.KTQ", &record));
  std::optional<std::string> payload = DecipherPayload(record);
  ASSERT_TRUE(payload.has_value());
  EXPECT_TRUE(*payload == "first writer's survey text" || *payload == "second") << *payload;
}

TEST(RecordFile, MissingSubfolderWritesNothing) {
  EXPECT_EQ(WriteAppInfoW(L"no-such-subfolder\\rec.txt", nullptr, L"lost"), 0);
  EXPECT_FALSE(Exists(RecordPath(L"no-such-subfolder")));
}

// Each name would leave the data folder; none of the places it could have
// reached may hold a record afterwards.
TEST(RecordFile, NamesOutsideTheDataFolderAreRefused) {
  struct Case {
    const wchar_t* name;
    const wchar_t* leaf;
  } cases[] = {
      {L"..\\escape-dotdot.txt", L"escape-dotdot"},
      {L"sub\\..\\..\\escape-nested.txt", L"escape-nested"},
      {L"C:\\escape-drive.txt", L"escape-drive"},
      {L"\\\\server\\share\\escape-unc.txt", L"escape-unc"},
      {L"/escape-slash.txt", L"escape-slash"},
      {L"", L"KestrinZentor"},
  };
  const std::wstring places[] = {L"C:", CommonAppData(), DataFolder()};
  for (const Case& c : cases) {
    EXPECT_EQ(WriteAppInfoW(c.name, nullptr, L"escaped"), 0) << c.leaf;
    for (const std::wstring& place : places)
      EXPECT_FALSE(Exists(place + L"\\" + c.leaf + L".KTQ")) << place << L" " << c.leaf;
  }
}

TEST(RecordFile, MissingTextsAreRefused) {
  EXPECT_EQ(WriteAppInfoW(nullptr, nullptr, L"no name"), 0);
  EXPECT_EQ(WriteAppInfoW(L"null-text.txt", nullptr, nullptr), 0);
  EXPECT_FALSE(Exists(RecordPath(L"null-text.KTQ")));
  EXPECT_EQ(WriteAppInfoA(nullptr, "", "no name"), 0);
  EXPECT_EQ(WriteAppInfoA("null-text-ansi.txt", "", nullptr), 0);
  EXPECT_FALSE(Exists(RecordPath(L"null-text-ansi.KTQ")));
}

// These replace the data folder itself, so ctest runs them alone. The folder
// in use is moved aside and put back afterwards.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A run that died midway may have left the real folder aside.
    if (!Exists(folder_) && Exists(kept_)) MoveFileW(kept_.c_str(), folder_.c_str());
    ASSERT_FALSE(Exists(kept_));
    if (Exists(folder_)) ASSERT_TRUE(MoveFileW(folder_.c_str(), kept_.c_str()));
  }
  void TearDown() override {
    if (IsDirectory(folder_))
      RemoveFolder(folder_);
    else
      DeleteFileW(folder_.c_str());
    if (Exists(kept_)) EXPECT_TRUE(MoveFileW(kept_.c_str(), folder_.c_str()));
  }
  const std::wstring folder_ = DataFolder();
  const std::wstring kept_ = DataFolder() + L".kept-by-test";
};

TEST_F(DataFolderTest, IsCreatedWhenMissing) {
  ASSERT_FALSE(Exists(folder_));
  ASSERT_EQ(WriteAppInfoW(L"folder-created.txt", nullptr, L"new folder"), 1);
  EXPECT_TRUE(IsDirectory(folder_));
  Record record;
  ASSERT_TRUE(ReadRecord(L"folder-created.KTQ", &record));
  EXPECT_EQ(DecipherPayload(record), std::string("new folder"));
}

TEST_F(DataFolderTest, RegularFileInItsPlaceRefusesEveryCall) {
  ASSERT_TRUE(WriteBytes(folder_, "not a folder"));
  EXPECT_EQ(WriteAppInfoW(L"blocked.txt", nullptr, L"blocked"), 0);
  EXPECT_EQ(WriteAppInfoA("blocked-ansi.txt", "", "blocked"), 0);
  EXPECT_FALSE(IsDirectory(folder_));
  EXPECT_EQ(ReadBytes(folder_), std::string("not a folder"));
}
