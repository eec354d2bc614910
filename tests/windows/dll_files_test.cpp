// Where the DLL puts its record, and what it refuses to write, on Wine's
// real file system.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostile_names.h"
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
      {L".\\names-dot.xml", L"names-dot.KTQ"},
      {L"\\names-lead.xml", L"names-lead.KTQ"},
      {L"./names-slash-dot.xml", L"names-slash-dot.KTQ"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(WriteAppInfoW(c.name.c_str(), nullptr, L"named"), 1);
    Record record;
    EXPECT_TRUE(ReadRecord(c.record, &record));
    if (c.name != c.record) {
      EXPECT_FALSE(Exists(RecordPath(c.name)));
    }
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
  // Contention costs time, not records: every call is written.
  EXPECT_EQ(written[0], 25);
  EXPECT_EQ(written[1], 25);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::wstring>{L"rec.KTQ"});
  Record record;
  ASSERT_TRUE(ReadRecord(L"race-check\\rec.KTQ", &record));
  std::optional<std::string> payload = DecipherPayload(record);
  ASSERT_TRUE(payload.has_value());
  EXPECT_TRUE(*payload == "first writer's survey text" || *payload == "second") << *payload;
}

namespace {

// The names in a folder, sorted.
std::vector<std::wstring> SortedEntries(const std::wstring& folder) {
  std::vector<std::wstring> names = FolderEntries(folder);
  std::sort(names.begin(), names.end());
  return names;
}

// The final component of the 8.3 short name the file system gives path.
std::wstring ShortNameOf(const std::wstring& path) {
  wchar_t short_path[MAX_PATH];
  DWORD units = GetShortPathNameW(path.c_str(), short_path, MAX_PATH);
  if (units == 0 || units >= MAX_PATH) return L"";
  std::wstring name = short_path;
  return name.substr(name.find_last_of(L'\\') + 1);
}

}  // namespace

// A name the file system takes as the short name of an entry with another
// long name names that entry, not a record of its own: the call returns 0
// and the entry stays as it was, for a record as for a folder.
TEST(RecordFile, AShortNameOfAnotherEntryIsRefused) {
  const std::wstring folder = RecordPath(L"short-names");
  RemoveFolder(RecordPath(L"short-names\\longfoldernameofrecords"));
  RemoveFolder(folder);
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
  ASSERT_EQ(WriteAppInfoW(L"short-names\\longrecordnamefile.xml", nullptr, L"earlier"), 1);
  const std::wstring record = RecordPath(L"short-names\\longrecordnamefile.KTQ");
  const std::wstring sub = RecordPath(L"short-names\\longfoldernameofrecords");
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  const std::wstring record_short = ShortNameOf(record);
  const std::wstring sub_short = ShortNameOf(sub);
  ASSERT_NE(record_short, L"longrecordnamefile.KTQ") << "no short name for the record";
  ASSERT_EQ(record_short.substr(record_short.size() - 4), L".KTQ");
  ASSERT_FALSE(sub_short.empty());
  ASSERT_NE(sub_short, L"longfoldernameofrecords");
  const std::optional<std::string> before = ReadBytes(record);
  ASSERT_TRUE(before);

  const std::wstring refused[] = {
      L"short-names\\" + record_short.substr(0, record_short.size() - 4) + L".xml",
      L"short-names\\" + sub_short + L"\\rec.xml"};
  for (const std::wstring& name : refused) {
    EXPECT_EQ(WriteAppInfoW(name.c_str(), nullptr, L"later"), 0)
        << std::string(name.begin(), name.end());
  }
  EXPECT_EQ(ReadBytes(record), before);
  EXPECT_EQ(SortedEntries(folder),
            (std::vector<std::wstring>{L"longfoldernameofrecords", L"longrecordnamefile.KTQ"}));
  EXPECT_TRUE(FolderEntries(sub).empty());

  // The long name itself still replaces the record, and a name shaped like
  // a short name that names nothing is a record of its own.
  ASSERT_EQ(WriteAppInfoW(L"short-names\\longrecordnamefile.xml", nullptr, L"later"), 1);
  Record replaced;
  ASSERT_TRUE(ReadRecord(L"short-names\\longrecordnamefile.KTQ", &replaced));
  EXPECT_EQ(DecipherPayload(replaced), std::string("later"));
  ASSERT_EQ(WriteAppInfoW(L"short-names\\ZZZZ~1.xml", nullptr, L"own"), 1);
  Record own;
  ASSERT_TRUE(ReadRecord(L"short-names\\ZZZZ~1.KTQ", &own));
  EXPECT_EQ(DecipherPayload(own), std::string("own"));
  EXPECT_EQ(SortedEntries(folder),
            (std::vector<std::wstring>{L"ZZZZ~1.KTQ", L"longfoldernameofrecords",
                                       L"longrecordnamefile.KTQ"}));
  RemoveFolder(sub);
  RemoveFolder(folder);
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
      {L"//escape-slash.txt", L"escape-slash"},
      {L"", L"KestrinZentor"},
  };
  const std::wstring places[] = {L"C:", CommonAppData(), DataFolder()};
  for (const Case& c : cases) {
    EXPECT_EQ(WriteAppInfoW(c.name, nullptr, L"escaped"), 0) << c.leaf;
    for (const std::wstring& place : places)
      EXPECT_FALSE(Exists(place + L"\\" + c.leaf + L".KTQ")) << place << L" " << c.leaf;
  }
}

// Every .KTQ file on drive C: outside the data folder and the users'
// folders (where other tests keep scratch files).
void CollectRecords(const std::wstring& folder, std::vector<std::wstring>* found) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = entry.cFileName;
    std::wstring path = folder + L"\\" + name;
    if (name == L"." || name == L"..") continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (_wcsicmp(path.c_str(), DataFolder().c_str()) != 0 &&
          _wcsicmp(path.c_str(), L"C:\\users") != 0)
        CollectRecords(path, found);
    } else if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".KTQ") == 0) {
      found->push_back(path);
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

TEST(RecordFile, HostileNamesWriteNothingAnywhereOnTheDrive) {
  std::vector<std::wstring> before;
  CollectRecords(L"C:", &before);
  for (const HostileNameCase& c : kHostileNames)
    EXPECT_EQ(WriteAppInfoW(reinterpret_cast<const wchar_t*>(c.name.c_str()), nullptr, L"escaped"),
              0)
        << std::string(c.name.begin(), c.name.end());
  for (const char* name : {"..ansi", "...\\x", "sub\\..x", "nul.txt", "a.b/../c"})
    EXPECT_EQ(WriteAppInfoA(name, "", "escaped"), 0) << name;
  std::vector<std::wstring> after;
  CollectRecords(L"C:", &after);
  EXPECT_EQ(after, before);
}

// Forward slashes name subfolders as backslashes do, so "a.b/c" is the
// record c.KTQ in the missing folder a.b, not a.KTQ.
TEST(RecordFile, ForwardSlashesSeparateLikeBackslashes) {
  const std::wstring folder = RecordPath(L"slash-check");
  RemoveFolder(folder);
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
  EXPECT_EQ(WriteAppInfoW(L"slash.b/c", nullptr, L"x"), 0);
  EXPECT_FALSE(Exists(RecordPath(L"slash.KTQ")));
  ASSERT_EQ(WriteAppInfoW(L"slash-check/rec.txt", nullptr, L"x"), 1);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::wstring>{L"rec.KTQ"});
}

// Record paths up to 259 units are written, also in a deep subfolder where
// the temporary file's own path is longer than the record's.
TEST(RecordFile, DeepRecordPathsUpTo259UnitsAreWritten) {
  const size_t base = DataFolder().size() + 1;
  const std::wstring folder(200 - base, L'd');
  RemoveFolder(RecordPath(folder));
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, RecordPath(folder).c_str(), nullptr), ERROR_SUCCESS);
  struct Row {
    size_t record_path;
    int result;
  } rows[] = {{241, 1}, {255, 1}, {259, 1}, {260, 0}};
  for (const Row& row : rows) {
    std::wstring leaf(row.record_path - base - folder.size() - 1 - 4, L'r');
    EXPECT_EQ(WriteAppInfoW((folder + L"\\" + leaf + L".txt").c_str(), nullptr, L"deep"),
              row.result)
        << row.record_path;
    EXPECT_EQ(Exists(RecordPath(folder + L"\\" + leaf + L".KTQ")), row.result == 1);
  }
  for (const std::wstring& name : FolderEntries(RecordPath(folder)))
    EXPECT_EQ(name.substr(name.size() - 4), L".KTQ") << "a temporary file was left";
  RemoveFolder(RecordPath(folder));
}

// Planted from the host before the run (see CMakeLists.txt): links below
// the data folder that point at C:\link-target. None may be written through.
TEST(RecordFile, PlantedLinksAreNotFollowed) {
  const std::wstring target = L"C:\\link-target";
  ASSERT_TRUE(IsDirectory(RecordPath(L"link-sub")));
  EXPECT_EQ(WriteAppInfoW(L"link-sub\\x.xml", nullptr, L"through a link"), 0);
  EXPECT_EQ(WriteAppInfoW(L"link-real\\link-sub\\x.xml", nullptr, L"through a link"), 0);
  EXPECT_TRUE(FolderEntries(target).empty());
}

// Four processes on one record name: every call is written and the last
// record is whole.
TEST(RecordFile, ConcurrentProcessesOnOneNameAllWrite) {
  const std::wstring folder = RecordPath(L"process-race");
  RemoveFolder(folder);
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
  std::vector<PROCESS_INFORMATION> children;
  for (int i = 0; i < 4; ++i) {
    std::wstring command = L"zentor_race_writer.exe process-race\\rec.txt 25";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &child));
    children.push_back(child);
  }
  for (PROCESS_INFORMATION& child : children) {
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 120000), WAIT_OBJECT_0);
    DWORD zeros = 1;
    GetExitCodeProcess(child.hProcess, &zeros);
    EXPECT_EQ(zeros, 0u) << "calls that returned 0";
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
  EXPECT_EQ(FolderEntries(folder), std::vector<std::wstring>{L"rec.KTQ"});
  Record record;
  ASSERT_TRUE(ReadRecord(L"process-race\\rec.KTQ", &record));
  EXPECT_EQ(DecipherPayload(record), std::string("race writer"));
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
    if (Exists(folder_)) {
      ASSERT_TRUE(MoveFileW(folder_.c_str(), kept_.c_str()));
    }
  }
  void TearDown() override {
    if (IsDirectory(folder_))
      RemoveFolder(folder_);
    else
      DeleteFileW(folder_.c_str());
    if (Exists(kept_)) {
      EXPECT_TRUE(MoveFileW(kept_.c_str(), folder_.c_str()));
    }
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

// Run by host_attacks.sh after an attack on the data folder: the record it
// names (relative to the data folder) is whole and carries a writer's text.
TEST(RecordFile, RecordLeftByAnAttackIsWhole) {
  const char* name = std::getenv("ZENTOR_ATTACK_RECORD");
  ASSERT_NE(name, nullptr) << "run by host_attacks.sh, which names the record";
  Record record;
  ASSERT_TRUE(ReadRecord(std::wstring(name, name + std::strlen(name)), &record));
  EXPECT_EQ(record.sum, Md5Hex(record.body));
  EXPECT_EQ(DecipherPayload(record), std::string("race writer"));
}
