// The win32 backend of platform.h on its own, against what the fake
// platform of the unit tests assumes about Windows.
#include <windows.h>
#include <winternl.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pipeline/data_folder.h"
#include "pipeline/record_name.h"
#include "hostile_names.h"
#include "record_name_cases.h"
#include "platform/platform.h"
#include "platform/win32/record_lock.h"
#include "record_check.h"

using namespace record_check;

namespace {

// In the 64-bit view, where plat_settings_open reads in either width.
const wchar_t kTestKey[] = L"Software\\Kestrin\\ZentorBackendTest";

// Works because wchar_t is 16 bits wide on Windows. The pointer refers to text's own buffer, so
// text must outlive its use.
const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::u16string u16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

// A scratch folder of this program's own under the temporary folder.
std::wstring ScratchFolder(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The process id keeps programs running at the same time apart. Leftovers under the same name
  // are cleared, but the folder is not created; that is left to the caller.
  std::wstring folder =
      std::wstring(temp) + L"zentor-" + name + L"-" + std::to_wstring(GetCurrentProcessId());
  RemoveFolder(folder);
  return folder;
}

}  // namespace

// The buffer offered is eight bytes, so values of 2, 8 and 9 bytes cover a partial fill, an exact
// fit and one byte too many.
TEST(Win32Settings, ReadsOnlyValuesThatFitWhole) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  RegSetValueExW(key, L"two", 0, REG_BINARY, bytes, 2);
  RegSetValueExW(key, L"eight", 0, REG_QWORD, bytes, 8);
  RegSetValueExW(key, L"nine", 0, REG_BINARY, bytes, 9);
  RegCloseKey(key);

  PlatSettings* settings = nullptr;
  ASSERT_EQ(plat_settings_open(u"Software\\Kestrin\\ZentorBackendTest", &settings), 1);
  struct Case {
    const char16_t* name;
    int result;
    uint32_t size;
    std::string data;  // all eight bytes after the read
  } cases[] = {
      {u"two", 1, 2, std::string("\x01\x02\xAA\xAA\xAA\xAA\xAA\xAA", 8)},
      {u"eight", 1, 8, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {u"nine", 0, 0, ""},
      {u"missing", 0, 0, std::string(8, '\xAA')},
  };
  for (const Case& c : cases) {
    uint8_t data[8];
    // The 0xAA filler shows which bytes a read touched: "two" must leave the last six alone and
    // "missing" all eight. For "nine" the empty data string skips this check, so the buffer's
    // contents are left open.
    memset(data, 0xAA, sizeof data);
    uint32_t size = 0;
    EXPECT_EQ(plat_settings_read(settings, c.name, data, sizeof data, &size), c.result);
    if (c.result == 1) {
      EXPECT_EQ(size, c.size);
    }
    if (!c.data.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 8), c.data);
    }
  }
  plat_settings_close(settings);
  EXPECT_EQ(plat_settings_open(u"Software\\Kestrin\\ZentorNoSuchKey", &settings), 0);
  // The key was created in the 64-bit view, so the deletion has to name the same view.
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kTestKey, KEY_WOW64_64KEY, 0);
}

// GetNativeSystemInfo is used because GetSystemInfo would describe the emulated processor to a
// 32-bit process. The fixed AMD64 value ties this test to an x64 machine.
TEST(Win32System, NativeArchitectureIsTheMachines) {
  SYSTEM_INFO system = {};
  GetNativeSystemInfo(&system);
  EXPECT_EQ(plat_native_architecture(), system.wProcessorArchitecture);
  EXPECT_EQ(plat_native_architecture(), PROCESSOR_ARCHITECTURE_AMD64);
  PlatOsVersion version = {};
  ASSERT_EQ(plat_os_version(&version), 1);
  EXPECT_EQ(version.platform_id, static_cast<uint32_t>(PLAT_FAMILY_NT));
}

TEST(Win32Text, Utf8FromUtf16) {
  // Sizes count the terminator: U+1F600 takes 4 bytes and so needs 5. The unpaired surrogate in
  // the last case becomes U+FFFD, three bytes, giving 1 + 3 + 1 + 1 = 6.
  struct Case {
    std::u16string text;
    std::string utf8;  // terminator included
  } cases[] = {
      {u"", std::string(1, '\0')},
      {u"Grüße ✓", std::string(u8"Grüße ✓", sizeof u8"Grüße ✓")},
      {u"\U0001F600", std::string("\xF0\x9F\x98\x80", 5)},
      {std::u16string(u"a\xDC00z"), std::string("a\xEF\xBF\xBDz", 6)},
  };
  for (const Case& c : cases) {
    int needed = plat_utf16_to_utf8(c.text.c_str(), nullptr, 0);
    EXPECT_EQ(needed, static_cast<int>(c.utf8.size()));
    std::string out(c.utf8.size(), 'x');
    EXPECT_EQ(plat_utf16_to_utf8(c.text.c_str(), &out[0], needed), needed);
    EXPECT_EQ(out, c.utf8);
    // One byte too few must fail. The empty text is left out because its needed - 1 is 0, the
    // capacity that asks for the size in the first call.
    if (needed > 1) {
      EXPECT_EQ(plat_utf16_to_utf8(c.text.c_str(), &out[0], needed - 1), 0);
    }
  }
}

TEST(Win32Text, Utf16FromTheAnsiCodePage) {
  // The bytes below mean é and € in code page 1252, so under another code page the expectations
  // would not hold.
  ASSERT_EQ(GetACP(), 1252u);
  zchar out[8];
  // Two characters and the terminator make 3 units, so a capacity of 8 is enough and one of 2 is
  // refused.
  EXPECT_EQ(plat_ansi_to_utf16("\xE9\x80", nullptr, 0), 3);
  EXPECT_EQ(plat_ansi_to_utf16("\xE9\x80", out, 8), 3);
  EXPECT_EQ(std::u16string(out), u"é€");
  EXPECT_EQ(plat_ansi_to_utf16("\xE9\x80", out, 2), 0);
  EXPECT_EQ(plat_ansi_to_utf16(nullptr, out, 8), 0);
}

// The same table as the unit tests' fake: the real shell functions must
// agree with it.
TEST(Win32Paths, RecordNamesMatchTheFakesModel) {
  for (const RecordNameCase& c : kRecordNameCases) {
    zchar path[PLAT_PATH_CAPACITY];
    // The path is built afresh for each case because AppendRecordName extends it in place.
    ASSERT_EQ(BuildDataFolderPath(path), 1);
    size_t final_component = 0;
    ASSERT_EQ(AppendRecordName(path, c.name.c_str(), &final_component), 1);
    std::u16string expected = u"C:\\ProgramData\\KestrinZentor\\" + c.record;
    // A '/' in the table's record stands for a separator, which the real path holds as a
    // backslash.
    for (char16_t& unit : expected)
      if (unit == u'/') unit = u'\\';
    EXPECT_EQ(std::u16string(path), expected);
  }
}

TEST(Win32Paths, AppendRefusesWhatDoesNotFit) {
  zchar path[PLAT_PATH_CAPACITY] = u"C:\\base";
  std::u16string fits(PLAT_PATH_CAPACITY - 1 - 8, u'n');  // "C:\base\" + name = 259
  ASSERT_EQ(plat_path_append(path, fits.c_str()), 1);
  EXPECT_EQ(std::u16string(path).size(), 259u);
  // Starts from the short base again, since path is now full. One more character makes 260, which
  // leaves no room for the terminator.
  zchar longer[PLAT_PATH_CAPACITY] = u"C:\\base";
  EXPECT_EQ(plat_path_append(longer, (fits + u"n").c_str()), 0);
}

TEST(Win32Folders, CreateReportsWhatTheNameHeld) {
  const std::wstring base = ScratchFolder(L"folders");
  const std::u16string nested = u16(base + L"\\a\\b");
  const std::u16string file = u16(base + L"\\file");
  EXPECT_EQ(plat_path_kind(nested.c_str()), PLAT_PATH_NONE);
  // Neither the base folder nor "a" exists yet, so this one call has to create all three levels.
  // The file written below relies on the base being there.
  EXPECT_EQ(plat_directory_create(nested.c_str(), nullptr), PLAT_CREATE_DONE);
  EXPECT_EQ(plat_path_kind(nested.c_str()), PLAT_PATH_DIRECTORY);
  EXPECT_EQ(plat_directory_create(nested.c_str(), nullptr), PLAT_CREATE_EXISTS);
  ASSERT_TRUE(WriteBytes(wide(file), "x"));
  EXPECT_EQ(plat_path_kind(file.c_str()), PLAT_PATH_FILE);
  // A file in the way gives the same result as a folder; plat_path_kind is what tells the two
  // apart.
  EXPECT_EQ(plat_directory_create(file.c_str(), nullptr), PLAT_CREATE_EXISTS);
  // Removal goes from the deepest folder up, because RemoveFolder deletes only the files inside.
  RemoveDirectoryW(wide(nested));
  RemoveFolder(base + L"\\a");
  RemoveFolder(base);
}

// The data folder's SDDL, read back as a descriptor: four inherited allow
// entries and nothing else.
TEST(Win32Folders, DataFolderAccessListConverts) {
  PlatSecurity* security = nullptr;
  ASSERT_EQ(plat_security_from_sddl(kDataFolderSddl, &security), 1);
  PSECURITY_DESCRIPTOR descriptor = security;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  // A descriptor can have a DACL that is present but null, which grants everyone full access, so
  // both conditions are needed.
  ASSERT_TRUE(present && dacl != nullptr);
  PSID owner = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
  // No owner in the text means the creating account's default owner applies to the folder.
  EXPECT_EQ(owner, nullptr);
  const DWORD readWrite = GENERIC_READ | GENERIC_WRITE | DELETE | FILE_DELETE_CHILD | FILE_ADD_FILE;
  struct Entry {
    WELL_KNOWN_SID_TYPE who;
    DWORD mask;
  } expected[] = {
      {WinBuiltinUsersSid, readWrite},
      {WinAuthenticatedUserSid, readWrite},
      {WinBuiltinAdministratorsSid, GENERIC_ALL},
      {WinLocalSystemSid, GENERIC_ALL},
  };
  // Stops the test on a different count, which also keeps expected[i] within its array. Entries
  // are compared by position, so their order in the SDDL matters.
  ASSERT_EQ(dacl->AceCount, std::size(expected));
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    // Compared for equality, so an extra flag such as inherit-only would fail too.
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << i;
    EXPECT_EQ(ace->Mask, expected[i].mask) << i;
    EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, expected[i].who)) << i;
  }
  // dacl and each ace point into the descriptor, so it is freed only after the last check.
  plat_security_free(security);
}

// Every name the rules refuse, and the real join: none may give a path.
TEST(Win32Paths, HostileNamesGiveNoRecordPath) {
  for (const HostileNameCase& c : kHostileNames) {
    zchar path[PLAT_PATH_CAPACITY];
    ASSERT_EQ(BuildDataFolderPath(path), 1);
    size_t final_component = 0;
    // A failure here does not end the loop, so one run lists each name that was wrongly accepted.
    EXPECT_EQ(AppendRecordName(path, c.name.c_str(), &final_component), 0)
        << std::string(c.name.begin(), c.name.end());
  }
}

// Gives each test an empty folder and an open PlatFolder on it. base_ is initialized before SetUp
// runs, so a leftover folder is already cleared when CreateDirectoryW, which fails on an existing
// one, is called.
class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectoryW(base_.c_str(), nullptr));
    ASSERT_EQ(plat_folder_open(u16(base_).c_str(), &folder_), PLAT_OPEN_DONE);
  }
  void TearDown() override {
    // The handle is closed first, as an open one can keep the folder from disappearing. "sub" goes
    // next because RemoveFolder does not delete subfolders; in tests that never made it, the call
    // simply fails.
    plat_folder_close(folder_);
    RemoveDirectoryW((base_ + L"\\sub").c_str());
    RemoveFolder(base_);
  }
  const std::wstring base_ = ScratchFolder(L"files");
  PlatFolder* folder_ = nullptr;
};

TEST_F(Win32Files, ATemporaryFileIsExclusiveAndCommitsOverTheRecord) {
  const std::wstring target = base_ + L"\\target.KTQ";
  ASSERT_TRUE(WriteBytes(target.c_str(), "old record"));
  PlatFile* file = nullptr;
  ASSERT_EQ(plat_file_create_temp(folder_, &file), 1);
  std::vector<std::wstring> entries = FolderEntries(base_);
  // The record and one temporary file. The temporary name is the backend's choice, so the test
  // finds it as the entry that is not the target.
  ASSERT_EQ(entries.size(), 2u);
  const std::wstring temp = base_ + L"\\" + (entries[0] == L"target.KTQ" ? entries[1] : entries[0]);
  // No sharing: not even a reader gets in while the file is being written.
  HANDLE reader = CreateFileW(temp.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  uint32_t written = 0;
  EXPECT_EQ(plat_file_write(file, "new record", 10, &written), 1);
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(plat_file_commit(file, folder_, u"target.KTQ"), 1);
  // ReadBytes shares only reading, so its success also shows that the commit left no writing
  // handle open on the record.
  EXPECT_EQ(ReadBytes(target.c_str()), std::string("new record"));
  // The temporary name must be gone: the new file took the record's place and no second copy
  // remains.
  EXPECT_EQ(FolderEntries(base_), std::vector<std::wstring>{L"target.KTQ"});
}

TEST_F(Win32Files, ADiscardedOrDroppedFileLeavesNothing) {
  PlatFile* file = nullptr;
  ASSERT_EQ(plat_file_create_temp(folder_, &file), 1);
  uint32_t written = 0;
  EXPECT_EQ(plat_file_write(file, "lost", 4, &written), 1);
  plat_file_discard(file);
  plat_file_discard(nullptr);
  EXPECT_TRUE(FolderEntries(base_).empty());
  // A handle that goes away without a commit, as when the writer dies.
  ASSERT_EQ(plat_file_create_temp(folder_, &file), 1);
  // The cast depends on the HANDLE being the first member of PlatFile. The file must vanish on
  // closing alone, with no call that deletes it.
  CloseHandle(*reinterpret_cast<HANDLE*>(file));
  EXPECT_TRUE(FolderEntries(base_).empty());
  // The handle is already closed, so only the memory is released here. This depends on PlatFile
  // being allocated from the process heap.
  HeapFree(GetProcessHeap(), 0, file);
}

TEST_F(Win32Files, FoldersOpenOnlyWhenTheyAreRealFolders) {
  ASSERT_TRUE(CreateDirectoryW((base_ + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(WriteBytes((base_ + L"\\file").c_str(), "x"));
  struct Case {
    const char16_t* name;
    int result;
  } cases[] = {{u"sub", PLAT_OPEN_DONE},
               {u"file", PLAT_OPEN_FAILED},
               {u"missing", PLAT_OPEN_MISSING},
               {u"sub\\x", PLAT_OPEN_FAILED}};
  for (const Case& c : cases) {
    PlatFolder* child = nullptr;
    EXPECT_EQ(plat_folder_open_child(folder_, c.name, &child), c.result);
    plat_folder_close(child);
  }
  PlatFolder* missing = nullptr;
  EXPECT_EQ(plat_folder_open(u16(base_ + L"\\missing").c_str(), &missing), PLAT_OPEN_MISSING);
}

// How many handles of a kernel object are open, in all processes together.
static ULONG HandleCountOf(HANDLE object) {
  PUBLIC_OBJECT_BASIC_INFORMATION info = {};
  ULONG length = 0;
  if (!NT_SUCCESS(NtQueryObject(object, ObjectBasicInformation, &info, sizeof info, &length)))
    return 0;
  return info.HandleCount;
}

// A writer that dies while it waits for the record's lock leaves nothing:
// its whole temporary file is still marked for deletion. The lock is held
// here, so the writer certainly waits, and it dies once it has opened the
// lock: killed from outside, or ended by ExitProcess on another thread.
TEST(Win32RecordLock, AWriterThatDiesWaitingForTheLockLeavesNothing) {
  struct Case {
    const wchar_t* folder;
    bool exit_process;
  } cases[] = {{L"lock-wait-killed", false}, {L"lock-wait-exited", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder, c.folder + wcslen(c.folder)));
    const std::wstring folder = RecordPath(c.folder);
    RemoveFolder(folder);
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
    PlatFolder* opened = nullptr;
    ASSERT_EQ(plat_folder_open(u16(folder).c_str(), &opened), PLAT_OPEN_DONE);
    RecordLock lock;
    record_lock_take(opened, L"rec.KTQ", &lock);
    ASSERT_TRUE(lock.owned);
    ASSERT_EQ(HandleCountOf(lock.mutex), 1u);
    const std::wstring event_name =
        L"zentor-lock-wait-exit-" + std::to_wstring(GetCurrentProcessId());
    HANDLE exit_event = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    ASSERT_NE(exit_event, nullptr);
    std::wstring command =
        L"zentor_race_writer.exe " + std::wstring(c.folder) + L"\\rec.txt 1 1 - " + event_name;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &child));
    // The writer opens the lock right before it waits for it.
    ULONGLONG deadline = GetTickCount64() + 60000;
    while (HandleCountOf(lock.mutex) < 2 && GetTickCount64() < deadline &&
           WaitForSingleObject(child.hProcess, 1) == WAIT_TIMEOUT) {
    }
    EXPECT_EQ(HandleCountOf(lock.mutex), 2u) << "the writer did not come to the lock";
    if (c.exit_process)
      SetEvent(exit_event);
    else
      TerminateProcess(child.hProcess, 1);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    EXPECT_EQ(code, c.exit_process ? 253u : 1u) << "the writer ended some other way";
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    CloseHandle(exit_event);
    record_lock_release(&lock);
    plat_folder_close(opened);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::wstring>{});
    RemoveFolder(folder);
  }
}

TEST(Win32Crypto, Md5FromBothProviders) {
  for (int provider : {PLAT_PROVIDER_DEFAULT, PLAT_PROVIDER_ENHANCED}) {
    PlatCrypto* crypto = nullptr;
    ASSERT_EQ(plat_crypto_open(provider, &crypto), 1) << provider;
    PlatHash* hash = nullptr;
    ASSERT_EQ(plat_md5_create(crypto, &hash), 1);
    EXPECT_EQ(plat_md5_update(hash, "a", 1), 1);
    // Splitting "abc" over two updates must give the digest of the whole, the well-known MD5 test
    // value below.
    EXPECT_EQ(plat_md5_update(hash, "bc", 2), 1);
    uint8_t digest[16];
    ASSERT_EQ(plat_md5_value(hash, digest), 1);
    EXPECT_EQ(UpperHex(std::string(reinterpret_cast<char*>(digest), 16)),
              "900150983CD24FB0D6963F7D28E17F72");
    // The hash belongs to the provider's context, so it is destroyed before the context is closed.
    plat_md5_destroy(hash);
    plat_crypto_close(crypto);
  }
}

// The derived key's bytes are the MD5 digest itself: the same stream as RC4
// keyed with the digest directly.
TEST(Win32Crypto, Rc4KeyIsTheMd5Digest) {
  const std::string keyText = "2026-12-23T09:35:11+01:00";
  PlatCrypto* crypto = nullptr;
  ASSERT_EQ(plat_crypto_open(PLAT_PROVIDER_ENHANCED, &crypto), 1);
  // Covers no data, a single byte and more than the 256 steps after which RC4's index wraps. Rc4
  // restarts its stream on each call, so each length gets a new key that has encrypted nothing
  // yet.
  for (size_t length : {size_t{0}, size_t{1}, size_t{300}}) {
    PlatHash* hash = nullptr;
    ASSERT_EQ(plat_md5_create(crypto, &hash), 1);
    ASSERT_EQ(plat_md5_update(hash, keyText.data(), static_cast<uint32_t>(keyText.size())), 1);
    PlatKey* key = nullptr;
    ASSERT_EQ(plat_rc4_key_from_md5(crypto, hash, &key), 1);
    std::string plain(length, 'p');
    // Varied bytes reveal shifted or swapped output that a run of equal ones could hide; the
    // values wrap at 256, so index 37 holds 259 - 256 = 3.
    for (size_t i = 0; i < length; ++i) plain[i] = static_cast<char>(i * 7);
    std::string data = plain + "!";  // room beyond size that must stay untouched
    // An unlikely starting value, so a call that leaves produced unset is noticed, also at length
    // 0.
    uint32_t produced = 12345;
    EXPECT_EQ(plat_rc4_encrypt(key, reinterpret_cast<uint8_t*>(&data[0]),
                               static_cast<uint32_t>(length), &produced),
              1);
    EXPECT_EQ(produced, length);
    EXPECT_EQ(data, Rc4(Md5(keyText), plain) + "!");
    plat_rc4_destroy(key);
    plat_md5_destroy(hash);
  }
  plat_crypto_close(crypto);
}

TEST(Win32Memory, BlocksAreZeroFilled) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}}) {
    uint8_t* heap = static_cast<uint8_t*>(plat_heap_alloc(size));
    // A size of 0 must still give a pointer that is not null, so callers can take null to mean
    // failure.
    ASSERT_NE(heap, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(heap[i], 0) << i;
    plat_heap_free(heap);
  }
  plat_heap_free(nullptr);
}
