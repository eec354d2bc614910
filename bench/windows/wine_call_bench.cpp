// The DLL's WriteAppInfoW against two Win32 floors, in one process under
// Wine:
//   bare     - CreateFileW (CREATE_NEW) of a temporary file, one WriteFile of
//              the record's bytes, CloseHandle and MoveFileExW with
//              MOVEFILE_REPLACE_EXISTING over the record name;
//   mandated - everything a sound call must do, each in its plainest form:
//              the settings key opened once and its four values read,
//              GetVersionExW, GetNativeSystemInfo, GetLocalTime,
//              GetTimeZoneInformation, GetSystemDefaultLCID, the gate's
//              comparisons, SHGetFolderPathW, the data folder opened as a
//              handle that does not follow a reparse point, both providers
//              acquired for the call (the enhanced one held while the
//              default one is acquired), MD5 of the date text, the RC4 key
//              and RC4 through CryptoAPI, hex, MD5 of the body through
//              CryptoAPI, and a link-safe atomic write: the temporary file
//              created relative to the held folder handle (NtCreateFile with
//              RootDirectory), one write, the record's named mutex created
//              and waited for, the rename relative to the folder handle
//              (FileRenameInformation with RootDirectory), the close, the
//              mutex released and closed. The mutex is there because
//              writers of one name lose calls without it.
// Rounds run the three in an order shuffled anew every round; each figure
// is the median of its rounds. After the rounds one more call runs
// with the DLL's heap counted: its imports of HeapAlloc and HeapFree and of
// the C runtime's allocator are pointed at counting wrappers, so the count
// holds every block the DLL itself takes, not what the system's own
// functions allocate inside. Prints one line per figure:
//   wine <call|bare|mandated> <survey bytes> <median microseconds> <rounds>
//   wine heap <survey bytes> <peak heap bytes of one call>
//   wine heap-ansi <survey bytes> <peak heap bytes of one WriteAppInfoA call>
#include <windows.h>
#include <winternl.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dll_heap_count.h"
#include "zentor/appinfo.h"

namespace {

const wchar_t kSettingsKey[] = L"Software\\Kestrin\\Zentor";

bool set_value(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

// Installed yesterday, with an identifier; no cut-off values.
bool prepare_settings() {
  HKEY key = nullptr;
  // The 64-bit view, where the DLL of either width reads the key.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                      KEY_SET_VALUE | KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  ticks -= 86400ULL * 10000000ULL;
  const wchar_t guid[] = L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
  bool ok = set_value(key, L"InstallDate", REG_QWORD, &ticks, sizeof ticks) &&
            set_value(key, L"guid", REG_SZ, guid, sizeof guid);
  RegDeleteValueW(key, L"UnsupportMajor");
  RegDeleteValueW(key, L"UnsupportMinor");
  RegCloseKey(key);
  return ok;
}

std::wstring data_folder() {
  wchar_t path[MAX_PATH] = {0};
  SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path);
  return std::wstring(path) + L"\\KestrinZentor";
}

std::string read_file(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  std::vector<char> block(1 << 20);
  DWORD got = 0;
  while (ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &got, nullptr) && got > 0)
    bytes.append(block.data(), got);
  CloseHandle(file);
  return bytes;
}

double now_us() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  return 1e6 * static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t m = values.size() / 2;
  return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

// Survey text of n UTF-8 bytes, all ASCII and not all alike.
std::wstring survey_text(size_t n) {
  std::wstring text(n, L'a');
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<wchar_t>(L' ' + (i * 7) % 95);
  return text;
}

// ---- The three measured operations ------------------------------------------

const char kHeaderStart[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><KestrinLumoApplication SUM=\"";
const size_t kHeaderLength = sizeof kHeaderStart - 1 + 32 + 2;
const char kTail[] = "</Encrypted></KestrinLumoApplication>";
const size_t kEndTagLength = 12;
const size_t kFactsRoom = 1024;

struct Bench {
  std::wstring text;
  std::string record;  // the call's own record, for the bare write
  std::string utf8;
  std::vector<BYTE> scratch;
  std::vector<char> mandated;  // header room, room for the facts, digits, tail
  std::wstring folder, bare_temp, bare_target;
};

bool run_call(Bench& b) { return WriteAppInfoW(L"bench.xml", nullptr, b.text.c_str()) == 1; }

bool run_bare(Bench& b) {
  HANDLE file = CreateFileW(b.bare_temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok =
      WriteFile(file, b.record.data(), static_cast<DWORD>(b.record.size()), &written, nullptr);
  ok = CloseHandle(file) && ok && written == b.record.size();
  return MoveFileExW(b.bare_temp.c_str(), b.bare_target.c_str(), MOVEFILE_REPLACE_EXISTING) && ok;
}

void to_hex(const BYTE* bytes, size_t n, char* out) {
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
}

// The layout of FILE_RENAME_INFORMATION with room for a short name.
struct RenameRequest {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  ULONG name_bytes;
  WCHAR name[32];
};

NTSTATUS create_in(HANDLE folder, const wchar_t* name, HANDLE* file) {
  UNICODE_STRING object_name;
  object_name.Length = static_cast<USHORT>(wcslen(name) * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  object_name.Buffer = const_cast<wchar_t*>(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status;
  return NtCreateFile(
      file, GENERIC_WRITE | DELETE | SYNCHRONIZE, &attributes, &status, nullptr,
      FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE,
      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
}

bool rename_in(HANDLE file, HANDLE folder, const wchar_t* name) {
  RenameRequest request = {};
  request.replace_if_exists = TRUE;
  request.root_directory = folder;
  request.name_bytes = static_cast<ULONG>(wcslen(name) * sizeof(wchar_t));
  memcpy(request.name, name, request.name_bytes);
  IO_STATUS_BLOCK status;
  return NT_SUCCESS(NtSetInformationFile(file, &status, &request,
                                         offsetof(RenameRequest, name) + request.name_bytes,
                                         FileRenameInformation));
}

bool read_value(HKEY key, const wchar_t* name, void* data, DWORD capacity) {
  DWORD size = capacity;
  return RegQueryValueExW(key, name, nullptr, nullptr, static_cast<BYTE*>(data), &size) ==
         ERROR_SUCCESS;
}

// MD5 through a provider's hash into the 16 bytes of digest.
bool md5_of(HCRYPTPROV provider, const void* data, DWORD size, BYTE digest[16]) {
  HCRYPTHASH hash = 0;
  DWORD length = 16;
  bool ok = CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) &&
            CryptHashData(hash, static_cast<const BYTE*>(data), size, 0) &&
            CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0);
  if (hash != 0) CryptDestroyHash(hash);
  return ok;
}

bool run_mandated(Bench& b) {
  // The settings key, opened once, and its four values.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS)
    return false;
  ULONGLONG install = 0;
  DWORD cut_major = 9999, cut_minor = 0;
  wchar_t guid[256] = {};
  read_value(key, L"InstallDate", &install, sizeof install);
  read_value(key, L"UnsupportMajor", &cut_major, sizeof cut_major);
  read_value(key, L"UnsupportMinor", &cut_minor, sizeof cut_minor);
  read_value(key, L"guid", guid, sizeof guid - sizeof(wchar_t));
  RegCloseKey(key);
  // The system's facts and the gate.
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) return false;
  SYSTEM_INFO system = {};
  GetNativeSystemInfo(&system);
  SYSTEMTIME local;
  GetLocalTime(&local);
  TIME_ZONE_INFORMATION zone;
  LONG bias = GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID ? 0 : zone.Bias;
  LCID lcid = GetSystemDefaultLCID();
  FILETIME clock;
  GetSystemTimeAsFileTime(&clock);
  ULONGLONG now = (static_cast<ULONGLONG>(clock.dwHighDateTime) << 32) | clock.dwLowDateTime;
  if (install != 0 && (now < install || (now - install) / 864000000000ull >= 1440)) return false;
  if (version.dwMajorVersion > cut_major ||
      (version.dwMajorVersion == cut_major && version.dwMinorVersion >= cut_minor))
    return false;
  // The data folder, held without following a reparse point.
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path))) return false;
  wcscat(path, L"\\KestrinZentor");
  HANDLE folder =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  // The fact pieces.
  LONG magnitude = bias < 0 ? -bias : bias;
  char date[64];
  int dateLength = snprintf(date, sizeof date, "%04u-%02u-%02uT%02u:%02u:%02u%c%02ld:%02ld",
                            local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                            local.wSecond, bias > 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  char id[256];
  size_t idLength = 0;
  for (; guid[idLength] != 0 && idLength + 1 < sizeof id; ++idLength)
    id[idLength] = static_cast<char>(guid[idLength]);
  id[idLength] = '\0';
  char* record = b.mandated.data();
  int facts = snprintf(record + kHeaderLength, kFactsRoom,
                       "<Version>3.2</Version><OSVersion>W.%lu.%lu.%lu.%u.%u.%u</OSVersion>"
                       "<Date>%s</Date><Locale>%lu</Locale><ID>%s</ID><Encrypted C=\"R\">",
                       version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber,
                       version.wServicePackMajor, version.wServicePackMinor,
                       system.wProcessorArchitecture, date, lcid & 0xFFFF, id);
  size_t n = b.utf8.size();
  char* digits = record + kHeaderLength + facts;
  memcpy(digits + 2 * n, kTail, sizeof kTail - 1);
  size_t size = static_cast<size_t>(digits + 2 * n - record) + sizeof kTail - 1;
  // Both providers for the call; RC4 keyed with the date text's MD5, hex,
  // MD5 of the body, the header around its SUM.
  HCRYPTPROV enhanced = 0, standard = 0;
  HCRYPTHASH hash = 0;
  HCRYPTKEY rc4 = 0;
  BYTE sum[16];
  DWORD length = static_cast<DWORD>(n);
  bool ok = CryptAcquireContextW(&enhanced, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                 CRYPT_VERIFYCONTEXT) &&
            CryptAcquireContextW(&standard, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
            CryptCreateHash(enhanced, CALG_MD5, 0, 0, &hash) &&
            CryptHashData(hash, reinterpret_cast<const BYTE*>(date), dateLength, 0) &&
            CryptDeriveKey(enhanced, CALG_RC4, hash, 128 << 16, &rc4);
  if (ok) {
    memcpy(b.scratch.data(), b.utf8.data(), n);
    ok = CryptEncrypt(rc4, 0, TRUE, 0, b.scratch.data(), &length, static_cast<DWORD>(n)) &&
         length == n;
  }
  if (ok) {
    to_hex(b.scratch.data(), n, digits);
    ok = md5_of(standard, record + kHeaderLength, static_cast<DWORD>(facts + 2 * n + kEndTagLength),
                sum);
  }
  if (rc4 != 0) CryptDestroyKey(rc4);
  if (hash != 0) CryptDestroyHash(hash);
  if (standard != 0) CryptReleaseContext(standard, 0);
  if (enhanced != 0) CryptReleaseContext(enhanced, 0);
  memcpy(record, kHeaderStart, sizeof kHeaderStart - 1);
  to_hex(sum, sizeof sum, record + sizeof kHeaderStart - 1);
  memcpy(record + kHeaderLength - 2, "\">", 2);
  // The link-safe atomic write, the move under the record's mutex.
  HANDLE file = INVALID_HANDLE_VALUE;
  if (ok && !NT_SUCCESS(create_in(folder, L"~ktqmandated.tmp", &file))) ok = false;
  if (ok) {
    DWORD written = 0;
    ok = WriteFile(file, record, static_cast<DWORD>(size), &written, nullptr) && written == size;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\ZentorAppInfo-bench-mandated");
    ok = mutex != nullptr && WaitForSingleObject(mutex, 500) == WAIT_OBJECT_0 && ok;
    ok = ok && rename_in(file, folder, L"mandated.KTQ");
    ok = CloseHandle(file) && ok;
    if (mutex != nullptr) {
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
  }
  CloseHandle(folder);
  return ok;
}

bool (*const kRuns[])(Bench&) = {run_call, run_bare, run_mandated};
const char* const kKindNames[] = {"call", "bare", "mandated"};
const int kKinds = 3;

bool measure(size_t n, int rounds) {
  Bench b;
  b.text = survey_text(n);
  b.folder = data_folder();
  b.bare_temp = b.folder + L"\\bare.tmp";
  b.bare_target = b.folder + L"\\bare.KTQ";
  if (!run_call(b)) return false;
  b.record = read_file(b.folder + L"\\bench.KTQ");
  b.utf8.assign(n, '\0');
  for (size_t i = 0; i < n; ++i) b.utf8[i] = static_cast<char>(b.text[i]);
  b.scratch.assign(n, 0);
  b.mandated.assign(kHeaderLength + kFactsRoom + 2 * n + sizeof kTail, '\0');
  if (b.record.empty()) return false;
  std::vector<double> times[kKinds];
  std::mt19937 random(static_cast<unsigned>(n));
  int order[kKinds] = {0, 1, 2};
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order, order + kKinds, random);
    for (int kind : order) {
      double start = now_us();
      if (!kRuns[kind](b)) {
        std::fprintf(stderr, "wine_call_bench: %s failed at %zu bytes\n", kKindNames[kind], n);
        return false;
      }
      times[kind].push_back(now_us() - start);
    }
  }
  for (int kind = 0; kind < kKinds; ++kind)
    std::printf("wine %s %zu %.1f %d\n", kKindNames[kind], n, median(times[kind]), rounds);
  dll_heap_reset_peak();
  if (!run_call(b)) return false;
  std::printf("wine heap %zu %lld\n", n, dll_heap_peak_above_reset());
  // The same text as the ANSI call takes it: ASCII is the same in every
  // code page.
  std::string ansi(b.text.begin(), b.text.end());
  dll_heap_reset_peak();
  if (WriteAppInfoA("bench.xml", "", ansi.c_str()) != 1) return false;
  std::printf("wine heap-ansi %zu %lld\n", n, dll_heap_peak_above_reset());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  if (!prepare_settings()) {
    std::fprintf(stderr, "wine_call_bench: cannot set the settings key\n");
    return 1;
  }
  if (!dll_heap_count_start()) {
    std::fprintf(stderr, "wine_call_bench: cannot count the DLL's heap\n");
    return 1;
  }
  if (!measure(64, 300) || !measure(1 << 20, 40) || !measure(16 << 20, 5)) {
    std::fprintf(stderr, "wine_call_bench: a call or a floor write failed\n");
    return 1;
  }
  return 0;
}
