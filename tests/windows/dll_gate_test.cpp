// When the DLL refuses to write at all: the install-date window and the
// operating-system cut-off, set through real registry values of each width,
// and a non-NT system, which Wine pretends to be for one program name.
//
// Every test here moves the data folder aside and changes the settings key,
// so ctest runs them alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "record_check.h"
#include "zentor/appinfo.h"

using namespace record_check;

namespace {

// Written in the 64-bit view, where the DLL of either width reads it.
const wchar_t kSettingsKey[] = L"Software\\Kestrin\\Zentor";
const wchar_t* const kGateValues[] = {L"InstallDate", L"UnsupportMajor", L"UnsupportMinor"};

// File-time units: 100 ns.
const int64_t kMinute = 60LL * 10000000;
const int64_t kHour = 60 * kMinute;
const int64_t kDay = 24 * kHour;

// The argument that turns this program into the child of NonNtSystemWritesNothing.
const wchar_t kChildArgument[] = L"--gate-child";
const wchar_t kChildProgram[] = L"zentor_gate_non_nt.exe";
const wchar_t kChildRecord[] = L"gate-non-nt.txt";

// A registry value as the tests store it: type and raw bytes.
struct Setting {
  const wchar_t* name;
  DWORD type;
  std::string bytes;
};

// The low width bytes of value, little-endian, padded with zero bytes.
std::string LittleEndian(uint64_t value, size_t width) {
  std::string bytes(width, '\0');
  for (size_t i = 0; i < width && i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

Setting Dword(const wchar_t* name, uint32_t value) {
  return {name, REG_DWORD, LittleEndian(value, 4)};
}

void WriteSetting(const Setting& setting) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, setting.name, 0, setting.type,
                           reinterpret_cast<const BYTE*>(setting.bytes.data()),
                           static_cast<DWORD>(setting.bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Every other test expects none of the gate's values.
void RemoveGateSettings() {
  HKEY key = nullptr;
  LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
  if (opened == ERROR_FILE_NOT_FOUND) return;
  ASSERT_EQ(opened, ERROR_SUCCESS);
  for (const wchar_t* name : kGateValues) {
    LONG removed = RegDeleteValueW(key, name);
    EXPECT_TRUE(removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND) << removed;
  }
  RegCloseKey(key);
}

uint64_t UtcNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

OSVERSIONINFOW OwnVersion() {
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  EXPECT_TRUE(GetVersionExW(&version));
  return version;
}

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\'));
}

// The child's whole work: what GetVersionExW reports here and whether the
// DLL wrote, as platform * 10 + result (99 when the version query fails).
int RunAsChild() {
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExW(&version)) return 99;
  int written = WriteAppInfoW(kChildRecord, nullptr, L"non-NT");
  return static_cast<int>(version.dwPlatformId) * 10 + written;
}

// Runs program with the child argument; its exit code, or -1.
int RunChild(const std::wstring& program) {
  std::wstring commandLine = L"\"" + program + L"\" " + kChildArgument;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process))
    return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &code))
    code = static_cast<DWORD>(-1);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// Wine's per-program Windows version: HKCU\Software\Wine\AppDefaults\<exe>,
// value "Version"; no version removes the program's entry.
void SetWineVersionFor(const std::wstring& exe, const wchar_t* version) {
  const std::wstring path = L"Software\\Wine\\AppDefaults\\" + exe;
  if (version == nullptr) {
    LONG removed = RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
    EXPECT_TRUE(removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND) << removed;
    return;
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                           static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Moves the data folder in use aside, so that each case can start with no
// folder at all and a refused call can be seen not to create it.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveGateSettings();
    // A run that died midway may have left the real folder aside.
    if (!Exists(folder_) && Exists(kept_)) MoveFileW(kept_.c_str(), folder_.c_str());
    ASSERT_FALSE(Exists(kept_));
    if (Exists(folder_)) {
      ASSERT_TRUE(MoveFileW(folder_.c_str(), kept_.c_str()));
    }
  }
  void TearDown() override {
    RemoveGateSettings();
    RemoveFolder(folder_);
    if (Exists(kept_)) {
      EXPECT_TRUE(MoveFileW(kept_.c_str(), folder_.c_str()));
    }
  }

  // Starts a case from no folder and none of the gate's values.
  void StartCase() {
    RemoveGateSettings();
    RemoveFolder(folder_);
    ASSERT_FALSE(Exists(folder_));
  }

  // The call's result, and for an open gate the record it left, for a
  // closed one that the data folder was not even created.
  void ExpectGate(const std::wstring& name, bool open) {
    if (open) {
      ASSERT_EQ(WriteAppInfoW((name + L".txt").c_str(), nullptr, L"gate"), 1);
      Record record;
      ASSERT_TRUE(ReadRecord(name + L".KTQ", &record));
      EXPECT_EQ(DecipherPayload(record), std::string("gate"));
    } else {
      EXPECT_EQ(WriteAppInfoW((name + L".txt").c_str(), nullptr, L"gate"), 0);
      EXPECT_FALSE(Exists(folder_));
    }
  }

  const std::wstring folder_ = DataFolder();
  const std::wstring kept_ = DataFolder() + L".kept-by-test";
};

TEST_F(GateTest, InstallDateWindow) {
  struct Case {
    const char* what;
    DWORD type;
    size_t width;
    std::optional<int64_t> beforeNow;  // nullopt: the value 0
    bool open;
  } cases[] = {
      {"1439 days 23 hours ago", REG_QWORD, 8, 1439 * kDay + 23 * kHour, true},
      {"1440 days ago", REG_QWORD, 8, 1440 * kDay, false},
      {"1440 days ago as 8 binary bytes", REG_BINARY, 8, 1440 * kDay, false},
      {"one minute ahead", REG_QWORD, 8, -kMinute, false},
      // Only the low half of yesterday is stored: a day in 1601.
      {"4 bytes of yesterday", REG_DWORD, 4, kDay, false},
      // Would close the gate if its first 8 bytes were read.
      {"16 bytes starting with a minute ahead", REG_BINARY, 16, -kMinute, true},
      {"zero", REG_QWORD, 8, std::nullopt, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    StartCase();
    uint64_t value = c.beforeNow ? UtcNow() - static_cast<uint64_t>(*c.beforeNow) : 0;
    WriteSetting({L"InstallDate", c.type, LittleEndian(value, c.width)});
    ExpectGate(L"gate-window-" + std::to_wstring(i), c.open);
  }
}

// Cut-off values around the version Wine reports to this program.
TEST_F(GateTest, OperatingSystemCutOff) {
  const OSVERSIONINFOW version = OwnVersion();
  ASSERT_EQ(version.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  ASSERT_GT(version.dwMajorVersion, 0u);
  const uint32_t major = version.dwMajorVersion, minor = version.dwMinorVersion;
  struct Case {
    const char* what;
    std::vector<Setting> settings;
    bool open;
  } cases[] = {
      {"no cut-off values", {}, true},
      {"this major and minor", {Dword(L"UnsupportMajor", major), Dword(L"UnsupportMinor", minor)},
       false},
      {"this major, next minor",
       {Dword(L"UnsupportMajor", major), Dword(L"UnsupportMinor", minor + 1)}, true},
      {"this major alone", {Dword(L"UnsupportMajor", major)}, false},
      {"next major alone", {Dword(L"UnsupportMajor", major + 1)}, true},
      {"previous major, next minor",
       {Dword(L"UnsupportMajor", major - 1), Dword(L"UnsupportMinor", minor + 1)}, false},
      // Replaces only the low byte of 9999 (0x270F).
      {"this major in one byte", {{L"UnsupportMajor", REG_BINARY, LittleEndian(major, 1)}}, true},
      // Too long to be read: 9999 stays.
      {"this major in 8 bytes", {{L"UnsupportMajor", REG_QWORD, LittleEndian(major, 8)}}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    StartCase();
    for (const Setting& setting : c.settings) WriteSetting(setting);
    ExpectGate(L"gate-cutoff-" + std::to_wstring(i), c.open);
  }
}

// A copy of this program under a name of its own runs once as Wine's
// default system and once as Windows 98; only the NT run may write.
TEST_F(GateTest, NonNtSystemWritesNothing) {
  const std::wstring copy = ProgramFolder() + L"\\" + kChildProgram;
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  ASSERT_TRUE(CopyFileW(self, copy.c_str(), FALSE));
  struct Case {
    const wchar_t* wineVersion;
    int platform;
    int written;
  } cases[] = {
      {nullptr, VER_PLATFORM_WIN32_NT, 1},
      {L"win98", VER_PLATFORM_WIN32_WINDOWS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wineVersion ? c.wineVersion : L"default");
    StartCase();
    SetWineVersionFor(kChildProgram, c.wineVersion);
    int code = RunChild(copy);
    SetWineVersionFor(kChildProgram, nullptr);
    ASSERT_GE(code, 0);
    EXPECT_EQ(code / 10, c.platform) << "the child's platform, exit code " << code;
    EXPECT_EQ(code % 10, c.written) << "the child's WriteAppInfoW result";
    if (c.written) {
      Record record;
      EXPECT_TRUE(ReadRecord(L"gate-non-nt.KTQ", &record));
    } else {
      EXPECT_FALSE(Exists(folder_));
    }
  }
  EXPECT_TRUE(DeleteFileW(copy.c_str()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::wstring(argv[1], argv[1] + std::strlen(argv[1])) == kChildArgument)
    return RunAsChild();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
