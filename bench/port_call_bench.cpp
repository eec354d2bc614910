// The port's WriteAppInfoW against three floors, side by side in one
// process, for survey texts of 64 B to 256 MiB:
//   call     - WriteAppInfoW on a scratch machine under $ZENTOR_ROOT;
//   bare     - the bare atomic write of the same record bytes: a new
//              temporary file (open by path, O_CREAT|O_EXCL|O_NOFOLLOW), one
//              write, close, rename over the record name;
//   full     - the bare write plus the work on the text that no writer can
//              skip, with the fastest primitives at hand: MD5 of the date
//              text, RC4 over the UTF-8 text, upper-case hex, MD5 of the body;
//   mandated - everything a sound call must do, each in its plainest form:
//              the settings key's four values (each opened O_NOFOLLOW |
//              O_NONBLOCK, checked to be a regular file with fstat, read,
//              closed), the locale file read the same way and its LANG's
//              LCID, uname once, the local time, the gate's comparisons, the
//              fact pieces formatted, the record's computation as in full,
//              and a link-safe atomic write of it: the data folder opened
//              O_DIRECTORY|O_NOFOLLOW, openat with O_EXCL, fchmod, one
//              write, close, renameat.
// Each round runs all four once, in an order shuffled anew every round, so
// that each figure comes from the same moments of a busy machine and each
// kind follows each other one (and the disk work it left) as often; each
// figure is the median of its rounds (wall-clock). After the rounds of a
// size one more call runs with the heap counted: the counting allocator
// (tests/common) interposes the malloc family, and the library, ICU and
// OpenSSL all allocate through it, so the count sees every heap byte of the
// call.
//
// Prints one line per figure:
//   port <call|bare|full|mandated> <survey bytes> <median microseconds> <rounds>
//   port heap <survey bytes> <peak heap bytes of one call>
//   port heap-ansi <survey bytes> <peak heap bytes of one WriteAppInfoA call>
// An optional argument bounds the largest text (in bytes).
#include <fcntl.h>
#include <openssl/md5.h>
#include <openssl/rc4.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unicode/uloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "zentor/appinfo.h"

namespace {

namespace fs = std::filesystem;

enum Kind { CALL, BARE, FULL, MANDATED, KINDS };
const char* const kKindNames[KINDS] = {"call", "bare", "full", "mandated"};

// Each size with its rounds: about two seconds of rounds for each.
struct Size {
  size_t bytes;
  int rounds;
};
const Size kSizes[] = {{64, 1500},    {1 << 10, 1000}, {64 << 10, 400},
                       {1 << 20, 60}, {16 << 20, 9},   {256u << 20, 3}};

const char kDateText[] = "2026-12-23T09:35:11+00:00";
const char kHeaderStart[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><KestrinLumoApplication SUM=\"";
const size_t kHeaderLength = sizeof kHeaderStart - 1 + 32 + 2;
const char kFacts[] =
    "<Version>3.2</Version><OSVersion>W.6.1.0.0.0.9</OSVersion>"
    "<Date>2026-12-23T09:35:11+00:00</Date><Locale>1031</Locale>"
    "<ID>{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}</ID><Encrypted C=\"R\">";
const char kTail[] = "</Encrypted></KestrinLumoApplication>";
const size_t kEndTagLength = 12;

fs::path g_root;
fs::path g_folder;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string little_endian(uint64_t value, size_t width) {
  std::string bytes;
  for (size_t i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// A scratch machine: installed yesterday, with an identifier and a locale.
void make_machine() {
  std::string pattern = (fs::temp_directory_path() / "zentor-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) abort();
  g_root = pattern;
  setenv("ZENTOR_ROOT", g_root.c_str(), 1);
  setenv("TZ", "UTC", 1);
  tzset();
  const uint64_t ticks = 10000000ull;
  uint64_t yesterday = (static_cast<uint64_t>(time(nullptr)) + 11644473600ull - 86400) * ticks;
  write_file(g_root / "etc/Kestrin/Zentor/InstallDate", little_endian(yesterday, 8));
  std::string guid;
  for (char c : std::string("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}")) guid += {c, '\0'};
  guid.append(2, '\0');
  write_file(g_root / "etc/Kestrin/Zentor/guid", guid);
  write_file(g_root / "etc/locale.conf", "LANG=de_DE.UTF-8\n");
  g_folder = g_root / "var/lib/KestrinZentor";
}

// Survey text of n UTF-8 bytes, all ASCII and not all alike.
std::u16string survey_text(size_t n) {
  std::u16string text(n, u'a');
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char16_t>(u' ' + (i * 7) % 95);
  return text;
}

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double now_us() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return 1e6 * static_cast<double>(now.tv_sec) + 1e-3 * static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t m = values.size() / 2;
  return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

bool write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Two upper-case digits per byte from one table lookup.
struct HexPairs {
  char pair[256][2];
  HexPairs() {
    static const char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      pair[b][0] = digits[b >> 4];
      pair[b][1] = digits[b & 15];
    }
  }
};
const HexPairs kHex;

void to_hex(const unsigned char* bytes, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) memcpy(out + 2 * i, kHex.pair[bytes[i]], 2);
}

// The record's computation over a buffer that holds the header's room and
// then the body (facts, start tag, 2n digits, end tag) and the footer:
// RC4 keyed with the date text's MD5 over the UTF-8 text, hex, MD5 of the
// body, the header around its SUM.
void compute_record(char* record, size_t facts, const char* date, size_t dateLength,
                    const std::string& utf8, std::vector<unsigned char>& scratch) {
  const size_t n = utf8.size();
  unsigned char key[16];
  MD5(reinterpret_cast<const unsigned char*>(date), dateLength, key);
  RC4_KEY rc4;
  RC4_set_key(&rc4, sizeof key, key);
  RC4(&rc4, n, reinterpret_cast<const unsigned char*>(utf8.data()), scratch.data());
  to_hex(scratch.data(), n, record + kHeaderLength + facts);
  unsigned char sum[16];
  MD5(reinterpret_cast<const unsigned char*>(record + kHeaderLength), facts + 2 * n + kEndTagLength,
      sum);
  memcpy(record, kHeaderStart, sizeof kHeaderStart - 1);
  to_hex(sum, sizeof sum, record + sizeof kHeaderStart - 1);
  memcpy(record + kHeaderLength - 2, "\">", 2);
}

// ---- The four measured operations ---------------------------------------

struct Bench {
  size_t n = 0;
  std::u16string text;
  std::string record;  // the call's own record, for the bare write
  std::string utf8;
  std::vector<unsigned char> scratch;
  std::string full;      // header room, fixed facts, digits, tail
  std::string mandated;  // header room, room for the facts, digits, tail
  std::string key_dir, locale_file, folder;
};

bool run_call(Bench& b) { return WriteAppInfoW(u"bench.xml", nullptr, b.text.c_str()) == 1; }

// By path, as the bare and full floors have always written.
bool atomic_write(const char* temp, const char* target, const char* bytes, size_t size) {
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes, size);
  ok = close(fd) == 0 && ok;
  return rename(temp, target) == 0 && ok;
}

bool run_bare(Bench& b) {
  static const std::string temp = (g_folder / "bare.tmp").string();
  static const std::string target = (g_folder / "bare.KTQ").string();
  return atomic_write(temp.c_str(), target.c_str(), b.record.data(), b.record.size());
}

bool run_full(Bench& b) {
  static const std::string temp = (g_folder / "full.tmp").string();
  static const std::string target = (g_folder / "full.KTQ").string();
  compute_record(&b.full[0], sizeof kFacts - 1, kDateText, sizeof kDateText - 1, b.utf8, b.scratch);
  return atomic_write(temp.c_str(), target.c_str(), b.full.data(), b.full.size());
}

// One settings value or machine file: opened without following a link and
// without blocking, a regular file no larger than capacity, read, closed.
bool read_regular(int directory, const char* name, void* out, size_t capacity, size_t* got) {
  int fd = openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  ssize_t n = -1;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<size_t>(status.st_size) <= capacity)
    n = read(fd, out, static_cast<size_t>(status.st_size));
  close(fd);
  if (n < 0) return false;
  *got = static_cast<size_t>(n);
  return true;
}

bool run_mandated(Bench& b) {
  // The settings key's four values; the cut-off values are absent here.
  int key = open(b.key_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (key < 0) return false;
  uint64_t install = 0;
  uint32_t cut_major = 9999, cut_minor = 0;
  char16_t guid[256] = {};
  size_t got = 0;
  read_regular(key, "InstallDate", &install, sizeof install, &got);
  read_regular(key, "UnsupportMajor", &cut_major, sizeof cut_major, &got);
  read_regular(key, "UnsupportMinor", &cut_minor, sizeof cut_minor, &got);
  read_regular(key, "guid", guid, sizeof guid - 2, &got);
  close(key);
  // The locale file, its LANG and the LANG's LCID.
  char text[8193];
  if (!read_regular(AT_FDCWD, b.locale_file.c_str(), text, sizeof text - 1, &got)) return false;
  text[got] = '\0';
  const char* lang = strstr(text, "LANG=");
  char locale[64] = "";
  if (lang != nullptr) {
    size_t length = strcspn(lang + 5, ".@\n");
    if (length >= sizeof locale) return false;
    memcpy(locale, lang + 5, length);
    locale[length] = '\0';
  }
  unsigned lcid = uloc_getLCID(locale);
  // The version from uname, once; the local time with its offset.
  struct utsname names;
  if (uname(&names) != 0) return false;
  unsigned major = 0, minor = 0, build = 0;
  sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
  time_t seconds = time(nullptr);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return false;
  // The gate: within 1440 days of the install date, below the cut-off.
  uint64_t now = (static_cast<uint64_t>(seconds) + 11644473600ull) * 10000000ull;
  if (install != 0 && (now < install || (now - install) / 864000000000ull >= 1440)) return false;
  if (major > cut_major || (major == cut_major && minor >= cut_minor)) return false;
  // The fact pieces.
  long offset = local.tm_gmtoff / 60;
  char date[64];
  int dateLength =
      snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec, offset < 0 ? '-' : '+', labs(offset) / 60, labs(offset) % 60);
  char id[256];
  size_t idLength = 0;
  for (; guid[idLength] != 0 && idLength + 1 < sizeof id; ++idLength)
    id[idLength] = static_cast<char>(guid[idLength]);
  id[idLength] = '\0';
  char* record = &b.mandated[0];
  int facts = snprintf(record + kHeaderLength, 1024,
                       "<Version>3.2</Version><OSVersion>W.%u.%u.%u.0.0.9</OSVersion>"
                       "<Date>%s</Date><Locale>%u</Locale><ID>%s</ID><Encrypted C=\"R\">",
                       major, minor, build, date, lcid & 0xFFFF, id);
  if (facts <= 0 || facts >= 1024) return false;
  size_t n = b.utf8.size();
  char* tail = record + kHeaderLength + facts + 2 * n;
  memcpy(tail, kTail, sizeof kTail - 1);
  compute_record(record, static_cast<size_t>(facts), date, static_cast<size_t>(dateLength), b.utf8,
                 b.scratch);
  size_t size = static_cast<size_t>(tail - record) + sizeof kTail - 1;
  // The link-safe atomic write.
  int folder = open(b.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  int fd = openat(folder, "~ktqmandated.tmp", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
  bool ok = fd >= 0 && fchmod(fd, 0666) == 0 && write_all(fd, record, size);
  if (fd >= 0) ok = close(fd) == 0 && ok;
  ok = ok && renameat(folder, "~ktqmandated.tmp", folder, "mandated.KTQ") == 0;
  close(folder);
  return ok;
}

bool (*const kRuns[KINDS])(Bench&) = {run_call, run_bare, run_full, run_mandated};

bool prepare(Bench& b, size_t n) {
  b.n = n;
  b.text = survey_text(n);
  if (!run_call(b)) return false;
  b.record = content_of(g_folder / "bench.KTQ");
  b.utf8.assign(n, '\0');
  for (size_t i = 0; i < n; ++i) b.utf8[i] = static_cast<char>(b.text[i]);
  b.scratch.assign(n, 0);
  const size_t facts = sizeof kFacts - 1;
  b.full.assign(kHeaderLength + facts + 2 * n + sizeof kTail - 1, '\0');
  memcpy(&b.full[kHeaderLength], kFacts, facts);
  memcpy(&b.full[kHeaderLength + facts + 2 * n], kTail, sizeof kTail - 1);
  b.mandated.assign(kHeaderLength + 1024 + 2 * n + sizeof kTail - 1, '\0');
  b.key_dir = (g_root / "etc/Kestrin/Zentor").string();
  b.locale_file = (g_root / "etc/locale.conf").string();
  b.folder = g_folder.string();
  return !b.record.empty();
}

bool measure(size_t n, int rounds) {
  Bench b;
  if (!prepare(b, n)) return false;
  std::vector<double> times[KINDS];
  std::mt19937 random(static_cast<unsigned>(n));
  int order[KINDS] = {CALL, BARE, FULL, MANDATED};
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order, order + KINDS, random);
    for (int kind : order) {
      double start = now_us();
      if (!kRuns[kind](b)) {
        fprintf(stderr, "port_call_bench: %s failed at %zu bytes\n", kKindNames[kind], n);
        return false;
      }
      times[kind].push_back(now_us() - start);
    }
  }
  for (int kind = 0; kind < KINDS; ++kind)
    printf("port %s %zu %.1f %d\n", kKindNames[kind], n, median(times[kind]), rounds);
  counting_allocator_reset_peak();
  if (!run_call(b)) return false;
  printf("port heap %zu %zu\n", n, counting_allocator_peak_above_reset());
  // The same text as the ANSI call takes it: ASCII in the machine's UTF-8.
  counting_allocator_reset_peak();
  if (WriteAppInfoA("bench.xml", "", b.utf8.c_str()) != 1) return false;
  printf("port heap-ansi %zu %zu\n", n, counting_allocator_peak_above_reset());
  fflush(stdout);
  return true;
}

// The machine's load average, as "port load <when> <1> <5> <15>".
void print_load(const char* when) {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (in >> one >> five >> fifteen)
    printf("port load %s %s %s %s\n", when, one.c_str(), five.c_str(), fifteen.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  size_t largest = argc > 1 ? strtoull(argv[1], nullptr, 10) : SIZE_MAX;
  make_machine();
  print_load("start");
  int status = 0;
  for (const Size& size : kSizes) {
    if (size.bytes > largest) break;
    if (!measure(size.bytes, size.rounds)) {
      status = 1;
      break;
    }
  }
  print_load("end");
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return status;
}
