// The DLL's WriteAppInfoW against the Win32 floor, in one process under
// Wine: the floor is CreateFileW (CREATE_NEW) of a temporary file, one
// WriteFile of the record's bytes, CloseHandle and MoveFileExW with
// MOVEFILE_REPLACE_EXISTING over the record name. Rounds alternate the two,
// and each figure is the median of its rounds. Prints one line per figure:
//   wine <call|floor> <survey bytes> <median microseconds> <rounds>
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
  char block[65536];
  DWORD got = 0;
  while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) bytes.append(block, got);
  CloseHandle(file);
  return bytes;
}

bool floor_write(const wchar_t* temp, const wchar_t* target, const std::string& bytes) {
  HANDLE file = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ok = CloseHandle(file) && ok && written == bytes.size();
  return MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING) && ok;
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

bool measure(size_t n, int rounds) {
  std::wstring text = survey_text(n);
  std::wstring folder = data_folder();
  std::wstring record = folder + L"\\bench.KTQ";
  std::wstring temp = folder + L"\\floor.tmp";
  std::wstring target = folder + L"\\floor.KTQ";
  if (WriteAppInfoW(L"bench.xml", nullptr, text.c_str()) != 1) return false;
  std::string bytes = read_file(record);
  if (bytes.empty() || !floor_write(temp.c_str(), target.c_str(), bytes)) return false;
  std::vector<double> call, floor;
  for (int round = 0; round < rounds; ++round) {
    double start = now_us();
    if (WriteAppInfoW(L"bench.xml", nullptr, text.c_str()) != 1) return false;
    double middle = now_us();
    if (!floor_write(temp.c_str(), target.c_str(), bytes)) return false;
    double end = now_us();
    call.push_back(middle - start);
    floor.push_back(end - middle);
  }
  std::printf("wine call %zu %.1f %d\n", n, median(call), rounds);
  std::printf("wine floor %zu %.1f %d\n", n, median(floor), rounds);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  if (!prepare_settings()) {
    std::fprintf(stderr, "wine_call_bench: cannot set the settings key\n");
    return 1;
  }
  if (!measure(64, 300) || !measure(1 << 20, 40)) {
    std::fprintf(stderr, "wine_call_bench: a call or a floor write failed\n");
    return 1;
  }
  return 0;
}
