// Many writers of one record at once, a reader that holds it, writers killed
// in the middle of a call, and the cipher when the enhanced provider is
// missing: what each leaves behind under Wine.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "record_check.h"
#include "zentor/appinfo.h"

using namespace record_check;

namespace {

struct WriterStats {
  int calls = -1;
  int zeros = -1;
  unsigned long long slowest_ms = 0;
};

// A fresh subfolder of the data folder, so listings see only this test.
std::wstring FreshFolder(const std::wstring& name) {
  const std::wstring folder = RecordPath(name);
  RemoveFolder(folder);
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
  return folder;
}

PROCESS_INFORMATION StartWriter(const std::wstring& arguments) {
  std::wstring command = L"zentor_race_writer.exe " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  EXPECT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &child));
  return child;
}

void Finish(PROCESS_INFORMATION* child) {
  EXPECT_EQ(WaitForSingleObject(child->hProcess, 300000), WAIT_OBJECT_0);
  CloseHandle(child->hThread);
  CloseHandle(child->hProcess);
}

WriterStats ReadStats(const std::wstring& path) {
  WriterStats stats;
  std::optional<std::string> text = ReadBytes(path);
  if (text) std::sscanf(text->c_str(), "%d %d %llu", &stats.calls, &stats.zeros, &stats.slowest_ms);
  DeleteFileW(path.c_str());
  return stats;
}

// The folder holds the one record, whole, with the writers' text.
void ExpectOneWholeRecord(const std::wstring& folder, const std::wstring& record_name) {
  EXPECT_EQ(FolderEntries(RecordPath(folder)), std::vector<std::wstring>{L"rec.KTQ"});
  Record record;
  ASSERT_TRUE(ReadRecord(record_name, &record));
  EXPECT_EQ(DecipherPayload(record), std::string("race writer"));
}

}  // namespace

// Four processes of sixteen threads on one name: writers take turns at the
// replacement, so practically every call is written.
TEST(Contention, FourProcessesOfSixteenThreadsOnOneName) {
  FreshFolder(L"storm");
  const int processes = 4, threads = 16, calls = 100;
  std::vector<PROCESS_INFORMATION> children;
  std::vector<std::wstring> stats_files;
  for (int i = 0; i < processes; ++i) {
    stats_files.push_back(CommonAppData() + L"\\storm-stats-" + std::to_wstring(i) + L".txt");
    children.push_back(StartWriter(L"storm\\rec.txt " + std::to_wstring(calls) + L" " +
                                   std::to_wstring(threads) + L" " + stats_files.back()));
  }
  for (PROCESS_INFORMATION& child : children) Finish(&child);
  int total = 0, zeros = 0;
  unsigned long long slowest = 0;
  for (const std::wstring& file : stats_files) {
    WriterStats stats = ReadStats(file);
    ASSERT_EQ(stats.calls, threads * calls) << "a writer did not finish";
    total += stats.calls;
    zeros += stats.zeros;
    slowest = std::max(slowest, stats.slowest_ms);
  }
  std::printf("storm: %d calls, %d returned 0, slowest call %llu ms\n", total, zeros, slowest);
  EXPECT_LE(zeros * 1000, total) << "more than one call in a thousand lost";
  ExpectOneWholeRecord(L"storm", L"storm\\rec.KTQ");
}

// Writers killed at any point of a call, the record's lock possibly held:
// the surviving writer's calls still go through, and nothing is torn.
TEST(Contention, WritersKilledMidCallDoNotBlockTheOthers) {
  FreshFolder(L"killed");
  const std::wstring stats_file = CommonAppData() + L"\\killed-stats.txt";
  PROCESS_INFORMATION survivor = StartWriter(L"killed\\rec.txt 150 4 " + stats_file);
  for (int round = 0; round < 12; ++round) {
    PROCESS_INFORMATION victim = StartWriter(L"killed\\rec.txt 1000 4");
    Sleep(40 + 7 * round);
    TerminateProcess(victim.hProcess, 1);
    Finish(&victim);
  }
  Finish(&survivor);
  WriterStats stats = ReadStats(stats_file);
  ASSERT_EQ(stats.calls, 600);
  EXPECT_LE(stats.zeros * 1000, stats.calls);
  // Killed writers may leave temporary files; the record itself is whole.
  Record record;
  ASSERT_TRUE(ReadRecord(L"killed\\rec.KTQ", &record));
  EXPECT_EQ(DecipherPayload(record), std::string("race writer"));
}

// A reader holding the record without delete sharing: the call gives 0
// within its bound, and the record it could not replace stays as it was.
TEST(Contention, AReaderHoldingTheRecordGivesZeroAndKeepsItWhole) {
  FreshFolder(L"held");
  ASSERT_EQ(WriteAppInfoW(L"held\\rec.txt", nullptr, L"race writer"), 1);
  const std::wstring path = RecordPath(L"held\\rec.KTQ");
  std::optional<std::string> before = ReadBytes(path);
  ASSERT_TRUE(before);
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteAppInfoW(L"held\\rec.txt", nullptr, L"replacement"), 0);
  CloseHandle(reader);
  EXPECT_EQ(ReadBytes(path), before);
  ExpectOneWholeRecord(L"held", L"held\\rec.KTQ");
}
