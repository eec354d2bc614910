// The DLL of either width on a 64-bit machine: it reads the settings key in
// the 64-bit view, never the 32-bit one that WoW64 redirects a 32-bit
// program to (Software\Wow6432Node), and reports the machine's own
// architecture, not the 32-bit one its process runs as.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "record_check.h"
#include "zentor/appinfo.h"

using namespace record_check;

namespace {

const wchar_t kSettingsKey[] = L"Software\\Kestrin\\Zentor";
const wchar_t kGuid64[] = L"{64B17E11-6D8A-4C01-9F3B-2E6400000064}";
const wchar_t kGuid32[] = L"{32B17E11-6D8A-4C01-9F3B-2E3200000032}";

// Sets "guid" in one view of the settings key (KEY_WOW64_32KEY or
// KEY_WOW64_64KEY), or removes it there when value is null.
void SetGuidInView(REGSAM view, const wchar_t* value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                            KEY_SET_VALUE | view, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value != nullptr) {
    EXPECT_EQ(RegSetValueExW(key, L"guid", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  } else {
    LONG removed = RegDeleteValueW(key, L"guid");
    EXPECT_TRUE(removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND) << removed;
  }
  RegCloseKey(key);
}

// "guid" as a program sees it with the given view flags (0: its own view).
std::optional<std::wstring> GuidInView(REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE | view, &key) !=
      ERROR_SUCCESS)
    return std::nullopt;
  wchar_t value[128] = {0};
  DWORD bytes = sizeof value - sizeof(wchar_t);
  LONG read = RegQueryValueExW(key, L"guid", nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                               &bytes);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(value);
}

std::string Narrow(const std::wstring& ascii) { return std::string(ascii.begin(), ascii.end()); }

bool IsWow64() {
  BOOL wow64 = FALSE;
  EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
  return wow64 != FALSE;
}

// The last number of "W.major.minor.build.spMajor.spMinor.architecture".
std::string ArchitectureOf(const std::string& osVersion) {
  size_t dot = osVersion.rfind('.');
  return dot == std::string::npos ? "" : osVersion.substr(dot + 1);
}

constexpr bool kThirtyTwoBit = sizeof(void*) == 4;

}  // namespace

TEST(SettingsView, GuidComesFromThe64BitView) {
  SetGuidInView(KEY_WOW64_32KEY, kGuid32);
  SetGuidInView(KEY_WOW64_64KEY, kGuid64);
  // The two views are distinct keys here, so the record tells them apart.
  ASSERT_EQ(GuidInView(KEY_WOW64_32KEY), std::wstring(kGuid32));
  ASSERT_EQ(GuidInView(KEY_WOW64_64KEY), std::wstring(kGuid64));
  // A 32-bit program that names no view is redirected to the 32-bit one.
  if (kThirtyTwoBit) {
    EXPECT_EQ(GuidInView(0), std::wstring(kGuid32));
  }

  EXPECT_EQ(WriteAppInfoW(L"settings-view.txt", nullptr, L"view"), 1);
  Record record;
  EXPECT_TRUE(ReadRecord(L"settings-view.KTQ", &record));
  EXPECT_EQ(record.id, Narrow(kGuid64));

  SetGuidInView(KEY_WOW64_32KEY, nullptr);
  SetGuid(std::nullopt);
}

TEST(SettingsView, ArchitectureIsTheMachinesUnderWow64) {
  // The 32-bit tests run in a WoW64 prefix; a 64-bit program is native.
  EXPECT_EQ(IsWow64(), kThirtyTwoBit);
  ASSERT_EQ(WriteAppInfoW(L"settings-view-architecture.txt", nullptr, L"x64"), 1);
  Record record;
  ASSERT_TRUE(ReadRecord(L"settings-view-architecture.KTQ", &record));
  // 9 is PROCESSOR_ARCHITECTURE_AMD64; 32-bit x86 (0) would be the process's own.
  EXPECT_EQ(ArchitectureOf(record.osVersion), "9") << record.osVersion;
}
