/*
 * Takes a record file from disk to deciphered text: ReadRecord builds the path and loads the
 * bytes, ParseRecord cuts them into the strings of a Record, and DecipherPayload turns the
 * payload's hex into bytes and runs them through RC4 under a key made from the record's own date.
 * Parsing looks at layout alone and does not compare SUM with any digest. The other functions
 * prepare or inspect the registry value, the files and the folders a test works with, and turn
 * clock values into comparable forms. No state is kept in memory between calls; the disk and the
 * registry are what they share.
 */
#include "record_check.h"

#include <shlobj.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>

namespace record_check {

namespace {

// n must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined; the shifts table
// runs from 4 to 23.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Mixes one 64-byte block into the running state. Blocks have to be fed in message order, since
// each starts from the state the previous one left.
void Md5Block(uint32_t state[4], const uint8_t block[64]) {
  static const int shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t words[16];
  // Words are little-endian: bytes 01 02 03 04 become 0x04030201. The top byte is widened to
  // unsigned before its shift, as a value of 0x80 or more would not fit a signed int after moving
  // up 24 bits.
  for (int i = 0; i < 16; ++i)
    words[i] = block[4 * i] | (block[4 * i + 1] << 8) | (block[4 * i + 2] << 16) |
               (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // Four rounds of 16 steps, each with its own mixing function and its own walk through the
    // words. Step 16 takes word (5*16+1)%16 = 1, step 32 word 5 and step 48 word 0.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The sine table of RFC 1321, computed rather than copied.
    uint32_t k = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    // The order matters: d is saved before it is overwritten, and c takes the old b before b
    // changes. The sum still needs the old a, which is therefore replaced last.
    uint32_t next = d;
    d = c;
    c = b;
    b = b + RotateLeft(a + f + k + words[g], shifts[i]);
    a = next;
  }
  // The block's result is added to the state it started from, not stored over it; this is what
  // chains the blocks together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Takes "<open>content<close>" off the front of rest; content has no '<'.
bool TakeElement(std::string* rest, const std::string& open, const std::string& close,
                 std::string* content) {
  // Both tags are checked before anything is written, so a failed call leaves rest and content as
  // they were. With "<ID>x</ID>" the content ends at index 5, and 5 + 5 characters are then
  // erased.
  if (rest->compare(0, open.size(), open) != 0) return false;
  size_t end = rest->find('<', open.size());
  if (end == std::string::npos || rest->compare(end, close.size(), close) != 0) return false;
  *content = rest->substr(open.size(), end - open.size());
  rest->erase(0, end + close.size());
  return true;
}

// Ends just after the opening quote of SUM, so the attribute's value begins at exactly this
// string's length.
const char kHeaderStart[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><KestrinLumoApplication SUM=\"";
const char kFooter[] = "</KestrinLumoApplication>";

}  // namespace

// Pads a copy of the input to whole blocks and folds them into the state one by one. Empty input
// is valid and still yields one block.
Digest Md5(const std::string& bytes) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::string padded = bytes;
  // The 0x80 byte is added even when the length already fits. Three bytes grow to 4, then to 56,
  // and the length field makes 64; 56 bytes grow to 57, then 120, and end as two blocks.
  padded.push_back(static_cast<char>(0x80));
  while (padded.size() % 64 != 56) padded.push_back(0);
  // The length is that of the unpadded input, in bits, appended with its lowest byte first.
  uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) padded.push_back(static_cast<char>(bits >> (8 * i)));
  for (size_t at = 0; at < padded.size(); at += 64)
    Md5Block(state, reinterpret_cast<const uint8_t*>(padded.data() + at));
  Digest digest;
  // Each state word is written out lowest byte first, so 0x67452301 would give 01 23 45 67.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(state[i / 4] >> (8 * (i % 4)));
  return digest;
}

std::string UpperHex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  // The unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes into
  // digits; 0xAF gives "AF".
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

std::string Md5Hex(const std::string& bytes) {
  Digest digest = Md5(bytes);
  return UpperHex(std::string(digest.begin(), digest.end()));
}

// Accepts upper-case digits alone, so "4A" gives the byte 74 while "4a" gives nullopt. An empty
// string is valid and gives empty bytes, which is different from nullopt.
std::optional<std::string> FromHex(const std::string& hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = value(hex[i]), low = value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// The permutation is rebuilt on each call, so the same key gives the same stream from its first
// byte. That is why a second call with the same key restores the input.
std::string Rc4(const Digest& key, const std::string& bytes) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  // Key setup: the 16 key bytes are used 16 times over to shuffle all 256 entries before any
  // output is made.
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key.size()]) & 255;
    std::swap(s[i], s[j]);
  }
  std::string out = bytes;
  int i = 0, j = 0;
  for (char& c : out) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    c = static_cast<char>(c ^ s[(s[i] + s[j]) & 255]);
  }
  return out;
}

std::wstring CommonAppData() {
  wchar_t path[MAX_PATH] = {0};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)))
    return L"";
  return path;
}

std::wstring DataFolder() { return CommonAppData() + L"\\KestrinZentor"; }

std::wstring RecordPath(const std::wstring& fileName) { return DataFolder() + L"\\" + fileName; }

// True for folders as well as files; IsDirectory tells them apart.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// An empty file gives an empty string, while nullopt means it could not be opened or read. Only
// reading is shared, so the open fails while another handle holds the file for writing.
std::optional<std::string> ReadBytes(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  bool ok = true;
  // A successful read of 0 bytes is the end of the file. A failed read also ends the loop, and ok
  // then makes the caller get nullopt instead of a partial file.
  while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr)) && got > 0)
    bytes.append(chunk, got);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return bytes;
}

// Replaces an existing file's contents. A short write counts as failure.
bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  // CloseHandle comes first in the condition so that the handle is closed even when the write
  // failed.
  return CloseHandle(file) && ok;
}

// A folder that cannot be searched, such as a missing one, gives the same empty list as an empty
// folder.
std::vector<std::wstring> FolderEntries(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// DeleteFileW does not remove folders, so a subfolder must be removed beforehand or the folder
// itself stays. Results are ignored, which lets callers use this on a folder that may not exist.
void RemoveFolder(const std::wstring& folder) {
  for (const std::wstring& name : FolderEntries(folder)) DeleteFileW((folder + L"\\" + name).c_str());
  RemoveDirectoryW(folder.c_str());
}

// Creates the key when it is absent. The ASSERT leaves only this function, so a calling test
// carries on after a failure here.
void SetGuid(const std::optional<std::wstring>& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Kestrin\\Zentor", 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value) {
    // The size is in bytes and counts the terminator: a 38-character GUID text takes (38 + 1) * 2
    // = 78.
    DWORD bytes = static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(RegSetValueExW(key, L"guid", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value->c_str()), bytes),
              ERROR_SUCCESS);
  } else {
    // A value that was never there is as good as removed, so the function can be called
    // repeatedly.
    LONG removed = RegDeleteValueW(key, L"guid");
    EXPECT_TRUE(removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND) << removed;
  }
  RegCloseKey(key);
}

::testing::AssertionResult ParseRecord(const std::string& bytes, Record* record) {
  const std::string header = kHeaderStart, footer = kFooter;
  size_t sumEnd = bytes.find("\">", header.size());
  // The size test stands before the footer comparison because bytes.size() - footer.size() would
  // wrap around on short input. It also keeps the footer from overlapping the end of the header.
  if (bytes.compare(0, header.size(), header) != 0 || sumEnd == std::string::npos ||
      bytes.size() < sumEnd + 2 + footer.size() ||
      bytes.compare(bytes.size() - footer.size(), footer.size(), footer) != 0)
    return ::testing::AssertionFailure() << "not header, body, footer: " << bytes;
  record->sum = bytes.substr(header.size(), sumEnd - header.size());
  record->body = bytes.substr(sumEnd + 2, bytes.size() - footer.size() - sumEnd - 2);
  std::string rest = record->body;
  // The elements are consumed from the front in this fixed order; a missing or swapped one stops
  // the chain. Fields filled before that point keep their new values.
  bool whole = TakeElement(&rest, "<Version>", "</Version>", &record->version) &&
               TakeElement(&rest, "<OSVersion>", "</OSVersion>", &record->osVersion) &&
               TakeElement(&rest, "<Date>", "</Date>", &record->date) &&
               TakeElement(&rest, "<Locale>", "</Locale>", &record->locale) &&
               TakeElement(&rest, "<ID>", "</ID>", &record->id);
  // The cipher letter varies, so the tag is checked by position: 13 fixed characters, a quote at
  // 13, the letter at 14, a quote at 15 and '>' at 16. The size test makes index 16 valid.
  if (whole && rest.compare(0, 13, "<Encrypted C=") == 0 && rest.size() > 16 &&
      rest[13] == '"' && rest[15] == '"' && rest[16] == '>') {
    record->cipher = rest.substr(14, 1);
    std::string open = rest.substr(0, 17);
    // Nothing may follow the last element, hence the check that rest is empty.
    whole = TakeElement(&rest, open, "</Encrypted>", &record->payloadHex) && rest.empty();
  } else {
    whole = false;
  }
  if (!whole)
    return ::testing::AssertionFailure() << "body is not the six elements: " << record->body;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ReadRecord(const std::wstring& fileName, Record* record) {
  std::optional<std::string> bytes = ReadBytes(RecordPath(fileName));
  if (!bytes) return ::testing::AssertionFailure() << "no record file";
  return ParseRecord(*bytes, record);
}

// The key comes from the date text exactly as it stands in the record, offset included. The cipher
// field is not consulted; nullopt means the payload is not valid hex.
std::optional<std::string> DecipherPayload(const Record& record) {
  std::optional<std::string> enciphered = FromHex(record.payloadHex);
  if (!enciphered) return std::nullopt;
  return Rc4(Md5(record.date), *enciphered);
}

int64_t SecondsOf(const SYSTEMTIME& time) {
  FILETIME file;
  if (!SystemTimeToFileTime(&time, &file)) return -1;
  uint64_t ticks = (static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
  // FILETIME counts units of 100 nanoseconds, ten million to a second. The division drops
  // milliseconds, so 09:35:11.999 equals 09:35:11.
  return static_cast<int64_t>(ticks / 10000000u);
}

// The offset must be present but is not applied, so the result is the local time as written and
// compares directly with SecondsOf a local clock reading.
std::optional<int64_t> DateTextSeconds(const std::string& date) {
  static const std::regex pattern(
      "(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})[+-]\\d{2}:\\d{2}");
  std::smatch parts;
  if (!std::regex_match(date, parts, pattern)) return std::nullopt;
  SYSTEMTIME time = {};
  time.wYear = static_cast<WORD>(std::stoi(parts[1]));
  time.wMonth = static_cast<WORD>(std::stoi(parts[2]));
  time.wDay = static_cast<WORD>(std::stoi(parts[3]));
  time.wHour = static_cast<WORD>(std::stoi(parts[4]));
  time.wMinute = static_cast<WORD>(std::stoi(parts[5]));
  time.wSecond = static_cast<WORD>(std::stoi(parts[6]));
  // The pattern checks only digits; a month of 13 passes it and is turned down by the conversion
  // here.
  int64_t seconds = SecondsOf(time);
  if (seconds < 0) return std::nullopt;
  return seconds;
}

// The sign flips, as a zone ahead of UTC has a negative bias: -60 gives "+01:00", 300 gives
// "-05:00" and 0 gives "+00:00".
std::string OffsetOfBias(long bias) {
  long magnitude = bias < 0 ? -bias : bias;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", bias > 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text;
}

}  // namespace record_check
