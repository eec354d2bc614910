// What the Windows tests need to read a record back by their own means:
// the data folder, the settings key, MD5, RC4 and the record's layout.
#ifndef ZENTOR_TESTS_WINDOWS_RECORD_CHECK_H
#define ZENTOR_TESTS_WINDOWS_RECORD_CHECK_H

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace record_check {

using Digest = std::array<uint8_t, 16>;

// RFC 1321, written here so that the SUM is checked without CryptoAPI.
Digest Md5(const std::string& bytes);
std::string UpperHex(const std::string& bytes);
// The MD5 as 32 upper-case hexadecimal digits, the form of SUM.
std::string Md5Hex(const std::string& bytes);
std::optional<std::string> FromHex(const std::string& hex);
// RC4 keyed with a 16-byte key; its own inverse.
std::string Rc4(const Digest& key, const std::string& bytes);

// C:\ProgramData as the shell names it, and the data folder below it.
std::wstring CommonAppData();
std::wstring DataFolder();
std::wstring RecordPath(const std::wstring& fileName);

bool Exists(const std::wstring& path);
bool IsDirectory(const std::wstring& path);
std::optional<std::string> ReadBytes(const std::wstring& path);
bool WriteBytes(const std::wstring& path, const std::string& bytes);
// The names in a folder, without "." and "..".
std::vector<std::wstring> FolderEntries(const std::wstring& folder);
// Removes a folder and every file in it (one level is all the tests make).
void RemoveFolder(const std::wstring& folder);

// The "guid" value under HKLM\Software\Kestrin\Zentor in the 64-bit view
// (where the DLL of either width reads it): set as REG_SZ, or removed when
// value is empty.
void SetGuid(const std::optional<std::wstring>& value);

// One record file taken apart.
struct Record {
  std::string sum;        // the SUM attribute
  std::string body;       // everything between header and footer
  std::string version;    // element contents, in the body's order
  std::string osVersion;
  std::string date;
  std::string locale;
  std::string id;
  std::string cipher;     // "R" or "X"
  std::string payloadHex;
};

// Splits bytes into header, body and footer and the body into its six
// elements; fails unless the whole file has exactly that layout.
::testing::AssertionResult ParseRecord(const std::string& bytes, Record* record);

// Reads and parses the record file of fileName in the data folder.
::testing::AssertionResult ReadRecord(const std::wstring& fileName, Record* record);

// The payload deciphered with RC4 under the MD5 of the record's date text.
std::optional<std::string> DecipherPayload(const Record& record);

// Local time as one number of seconds, for comparing clock readings.
int64_t SecondsOf(const SYSTEMTIME& time);
// "YYYY-MM-DDTHH:MM:SS" of a date text as seconds like SecondsOf; nullopt
// when the text does not have the record's date form.
std::optional<int64_t> DateTextSeconds(const std::string& date);

// "+HH:MM" or "-HH:MM" for a bias in minutes (UTC = local + bias).
std::string OffsetOfBias(long bias);

}  // namespace record_check

#endif
