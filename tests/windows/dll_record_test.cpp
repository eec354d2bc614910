// The record as the DLL writes it, checked piece by piece against what this
// program reads from Wine's own registry, clock, version and locale.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record_check.h"
#include "zentor/appinfo.h"

using namespace record_check;

namespace {

std::string ExpectedOsVersion() {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  EXPECT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version)));
  // Asks for the real processor even from a 32-bit process on 64-bit Windows, where GetSystemInfo
  // would name the emulated one. On x64 the last number is thus 9.
  SYSTEM_INFO system = {};
  GetNativeSystemInfo(&system);
  char text[128];
  std::snprintf(text, sizeof text, "W.%lu.%lu.%lu.%u.%u.%u", version.dwMajorVersion,
                version.dwMinorVersion, version.dwBuildNumber, version.wServicePackMajor,
                version.wServicePackMinor, system.wProcessorArchitecture);
  return text;
}

// The Date's clock part lies between two readings of the local clock taken
// around the call (a second of slack either side).
void ExpectDateWithin(const std::string& date, const SYSTEMTIME& before, const SYSTEMTIME& after) {
  std::optional<int64_t> seconds = DateTextSeconds(date);
  // A fatal failure here leaves only this helper, not the calling test, but it keeps the lines
  // below from reading an empty optional.
  ASSERT_TRUE(seconds) << date;
  EXPECT_GE(*seconds, SecondsOf(before) - 1) << date;
  EXPECT_LE(*seconds, SecondsOf(after) + 1) << date;
}

// The clock part takes the first 19 characters, so a 25-character date gives its last 6. A shorter
// date gives empty text, where substr alone would throw below 19.
std::string OffsetOf(const std::string& date) { return date.size() > 19 ? date.substr(19) : ""; }

}  // namespace

TEST(RecordContent, EveryPieceMatchesTheSystem) {
  const std::wstring guid = L"{6A1C9E20-5B7D-4F38-9C2E-0D4B8A7F1E36}";
  // Set before the call, so that the identifier expected below does not depend on what an earlier
  // test left in the setting.
  SetGuid(guid);
  SYSTEMTIME before, after;
  GetLocalTime(&before);
  ASSERT_EQ(WriteAppInfoW(L"record-content.xml", nullptr, L"Grüße ✓"), 1);
  GetLocalTime(&after);

  Record record;
  ASSERT_TRUE(ReadRecord(L"record-content.KTQ", &record));
  EXPECT_EQ(record.sum, Md5Hex(record.body));
  EXPECT_EQ(record.version, "3.2");
  EXPECT_EQ(record.osVersion, ExpectedOsVersion());
  ExpectDateWithin(record.date, before, after);
  TIME_ZONE_INFORMATION zone;
  ASSERT_NE(GetTimeZoneInformation(&zone), TIME_ZONE_ID_INVALID);
  // Bias is the zone's base offset in minutes, UTC minus local time, so a zone one hour ahead of
  // UTC has -60. Daylight saving is kept apart in DaylightBias and plays no part here.
  EXPECT_EQ(OffsetOf(record.date), OffsetOfBias(zone.Bias));
  // The mask keeps the language identifier and drops the sort order above it: 0x10407, German with
  // phone book sorting, becomes 0x0407, written as 1031.
  EXPECT_EQ(record.locale, std::to_string(GetSystemDefaultLCID() & 0xFFFF));
  EXPECT_EQ(record.id, "{6A1C9E20-5B7D-4F38-9C2E-0D4B8A7F1E36}");
  EXPECT_EQ(record.cipher, "R");
  // DecipherPayload returns an optional, and an empty one is unequal to any string, so a payload
  // that cannot be deciphered fails here without a separate check.
  EXPECT_EQ(DecipherPayload(record), std::string(u8"Grüße ✓"));
}

TEST(RecordContent, IdComesFromTheGuidSetting) {
  struct Case {
    std::optional<std::wstring> guid;
    std::string id;
  } cases[] = {
      {L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"},
      {L"Zentor-Gerät-7", u8"Zentor-Gerät-7"},
      // Characters XML 1.0 forbids become U+FFFD; markup is escaped.
      {L"a\x01"
       L"b\x1F\t<&>",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\t&lt;&amp;&gt;"},
      {L"\xFFFE\xFFFF-\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD"},
      {std::nullopt, ""},
      // 602 bytes: more than the 512 the read allows, so no identifier.
      {std::wstring(300, L'g'), ""},
  };
  for (const Case& c : cases) {
    SetGuid(c.guid);
    ASSERT_EQ(WriteAppInfoW(L"record-id.txt", nullptr, L"id"), 1);
    Record record;
    ASSERT_TRUE(ReadRecord(L"record-id.KTQ", &record));
    EXPECT_EQ(record.id, c.id);
    EXPECT_EQ(DecipherPayload(record), std::string("id"));
  }
}

// Left in the prefix for a host-side test to read; nothing removes it.
TEST(ForHostInspection, RecordIsLeftForTheHostSide) {
  SetGuid(L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  // The name has no extension here, and the record still gets its own.
  ASSERT_EQ(WriteAppInfoW(L"for-host-inspection", nullptr, L"Grüße aus Wine ✓"), 1);
  Record record;
  ASSERT_TRUE(ReadRecord(L"for-host-inspection.KTQ", &record));
  EXPECT_EQ(record.id, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(DecipherPayload(record), std::string(u8"Grüße aus Wine ✓"));
}

TEST(RecordPayload, DeciphersToTheSurveyTextAsUtf8) {
  // Characters of one, two, three and four UTF-8 bytes, the last a surrogate pair: 10 bytes and 5
  // UTF-16 units a round, so 6000 bytes and 3000 units in all.
  std::wstring mixed;
  std::string mixedUtf8;
  for (int i = 0; i < 600; ++i) {
    mixed += L"aé✓\U0001F600";
    mixedUtf8 += u8"aé✓\U0001F600";
  }
  struct Case {
    std::wstring text;
    std::string utf8;
  } cases[] = {
      {L"", ""},
      {L"Grüße ✓", u8"Grüße ✓"},
      {L"<b>&amp;</b> \"quoted\"", "<b>&amp;</b> \"quoted\""},
      {std::wstring(L"lone \xD800 surrogate"), "lone \xEF\xBF\xBD surrogate"},
      {mixed, mixedUtf8},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A name for each case, so that none can pass by reading the record of the one before.
    const std::wstring name = L"payload-" + std::to_wstring(i);
    ASSERT_EQ(WriteAppInfoW((name + L".txt").c_str(), nullptr, cases[i].text.c_str()), 1) << i;
    Record record;
    ASSERT_TRUE(ReadRecord(name + L".KTQ", &record)) << i;
    EXPECT_EQ(record.cipher, "R") << i;
    // Two hex digits a byte with no padding: "Grüße ✓" is 11 bytes and gives 22 digits, and the
    // empty text gives none.
    EXPECT_EQ(record.payloadHex.size(), 2 * cases[i].utf8.size()) << i;
    EXPECT_EQ(DecipherPayload(record), cases[i].utf8) << i;
    EXPECT_EQ(record.sum, Md5Hex(record.body)) << i;
  }
}

// Run by ctest once per zone, with TZ set for this process and the offset
// that zone's base bias must give in ZENTOR_EXPECTED_OFFSET.
TEST(RecordZone, OffsetIsTheZoneBaseBias) {
  const char* expected = std::getenv("ZENTOR_EXPECTED_OFFSET");
  if (expected == nullptr) GTEST_SKIP() << "needs TZ and ZENTOR_EXPECTED_OFFSET";
  std::wstring name = L"zone" + std::wstring(expected, expected + std::strlen(expected));
  // A colon cannot stand in a Windows file name, so an offset of +05:30 gives the name zone+05-30.
  for (wchar_t& c : name)
    if (c == L':') c = L'-';
  SYSTEMTIME before, after;
  GetLocalTime(&before);
  ASSERT_EQ(WriteAppInfoW((name + L".txt").c_str(), nullptr, L"zone"), 1);
  GetLocalTime(&after);
  Record record;
  ASSERT_TRUE(ReadRecord(name + L".KTQ", &record));
  EXPECT_EQ(OffsetOf(record.date), expected);
  ExpectDateWithin(record.date, before, after);
  EXPECT_EQ(DecipherPayload(record), std::string("zone"));
}

// Run by ctest with a Russian system locale (LC_ALL and LOCPATH): locale
// 1049 and code page 1251, whose bytes below spell "Привет".
TEST(RecordLocale, LocaleAndCodePageAreTheSystems) {
  const char* expected = std::getenv("ZENTOR_EXPECTED_LOCALE");
  if (expected == nullptr) GTEST_SKIP() << "needs LC_ALL and ZENTOR_EXPECTED_LOCALE";
  // Checked first, so that a run without the Russian locale in effect stops here rather than
  // looking like a wrong conversion.
  ASSERT_EQ(GetACP(), 1251u);
  ASSERT_EQ(WriteAppInfoA("locale-ru.txt", "", "\xCF\xF0\xE8\xE2\xE5\xF2"), 1);
  Record record;
  ASSERT_TRUE(ReadRecord(L"locale-ru.KTQ", &record));
  EXPECT_EQ(record.locale, expected);
  EXPECT_EQ(DecipherPayload(record), std::string(u8"Привет"));
}

TEST(EntryPoints, AnsiFormConvertsFromTheCodePage) {
  ASSERT_EQ(GetACP(), 1252u) << "the expected text below is code page 1252";
  ASSERT_EQ(WriteAppInfoA("ansi-entry.txt", "",
                          "Gr\xFC\xDF"
                          "e \x80"),
            1);
  Record record;
  ASSERT_TRUE(ReadRecord(L"ansi-entry.KTQ", &record));
  EXPECT_EQ(DecipherPayload(record), std::string(u8"Grüße €"));
}

TEST(EntryPoints, FoundAtRunTimeByNameAndByOrdinal) {
  // The calling convention must match the export's: in a 32-bit build a mismatch would unbalance
  // the stack.
  typedef int(WINAPI * WideEntry)(const wchar_t*, const wchar_t*, const wchar_t*);
  HMODULE library = LoadLibraryW(L"ZentorAppInfo.dll");
  ASSERT_NE(library, nullptr);
  FARPROC wideByName = GetProcAddress(library, "WriteAppInfoW");
  FARPROC ansiByName = GetProcAddress(library, "WriteAppInfoA");
  EXPECT_NE(wideByName, nullptr);
  // MAKEINTRESOURCEA passes the ordinal in place of a name pointer. Programs that bind by number
  // rely on 1 staying the ANSI form and 2 the wide one.
  EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(2)), wideByName);
  EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(1)), ansiByName);
  EXPECT_NE(wideByName, ansiByName);
  if (wideByName != nullptr) {
    WideEntry write = reinterpret_cast<WideEntry>(reinterpret_cast<void*>(wideByName));
    EXPECT_EQ(write(L"run-time-load.txt", nullptr, L"loaded"), 1);
    Record record;
    EXPECT_TRUE(ReadRecord(L"run-time-load.KTQ", &record));
    EXPECT_EQ(DecipherPayload(record), std::string("loaded"));
  }
  // Gives back the reference LoadLibraryW took above.
  EXPECT_TRUE(FreeLibrary(library));
}

// The version resource of the loaded ZentorAppInfo.dll, as the file's
// properties read it.
static void ReadDllVersionInfo(std::vector<char>* info) {
  HMODULE library = GetModuleHandleW(L"ZentorAppInfo.dll");
  ASSERT_NE(library, nullptr);
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(library, path, MAX_PATH), 0u);
  DWORD size = GetFileVersionInfoSizeW(path, nullptr);
  ASSERT_GT(size, 0u);
  info->resize(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info->data()));
}

// The file's version resource names the same version as its records.
TEST(EntryPoints, VersionResourceMatchesTheRecordVersion) {
  std::vector<char> info;
  ASSERT_NO_FATAL_FAILURE(ReadDllVersionInfo(&info));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  wchar_t* original = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\OriginalFilename",
                             reinterpret_cast<void**>(&original), &length));
  EXPECT_EQ(std::wstring(original), L"ZentorAppInfo.dll");

  ASSERT_EQ(WriteAppInfoW(L"version-check.txt", nullptr, L"v"), 1);
  Record record;
  ASSERT_TRUE(ReadRecord(L"version-check.KTQ", &record));
  EXPECT_EQ(record.version, std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)));
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
}

// What Windows shows in the DLL's properties: the version of the build in
// the fixed part and as text, and a description that names the width of
// the DLL, which is the width of this program.
TEST(EntryPoints, VersionResourceNamesVersionAndWidth) {
  std::vector<char> info;
  ASSERT_NO_FATAL_FAILURE(ReadDllVersionInfo(&info));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof *fixed);
  const DWORD version_ms = MAKELONG(ZENTOR_TEST_VERSION_MINOR, ZENTOR_TEST_VERSION_MAJOR);
  const DWORD version_ls = MAKELONG(0, ZENTOR_TEST_VERSION_PATCH);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, version_ms);
  EXPECT_EQ(fixed->dwFileVersionLS, version_ls);
  EXPECT_EQ(fixed->dwProductVersionMS, version_ms);
  EXPECT_EQ(fixed->dwProductVersionLS, version_ls);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  const std::wstring version_text = std::to_wstring(ZENTOR_TEST_VERSION_MAJOR) + L"." +
                                    std::to_wstring(ZENTOR_TEST_VERSION_MINOR) + L"." +
                                    std::to_wstring(ZENTOR_TEST_VERSION_PATCH) + L".0";
  const std::wstring width = sizeof(void*) == 8 ? L"(x64)" : L"(x86)";
  struct Expected {
    const wchar_t* name;
    std::wstring value;
  };
  const Expected texts[] = {
      {L"FileVersion", version_text},
      {L"ProductVersion", version_text},
      {L"ProductName", L"ZentorAppInfo"},
      {L"FileDescription", L"ZentorAppInfo survey record writer " + width},
  };
  for (const Expected& expected : texts) {
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + expected.name;
    wchar_t* value = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << expected.name;
    EXPECT_EQ(std::wstring(value), expected.value) << expected.name;
  }
}
