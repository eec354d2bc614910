// The port's WriteAppInfoW against the cost of the file it writes, side by
// side in one process, for survey texts of 64 B to 16 MiB:
//   Call      - WriteAppInfoW on a scratch machine under $ZENTOR_ROOT;
//   IoFloor   - the smallest correct atomic write of the same record bytes:
//               a new temporary file (O_CREAT|O_EXCL|O_NOFOLLOW), one write,
//               close, rename over the record name;
//   FullFloor - IoFloor plus the work no writer can skip, done with the
//               fastest primitives at hand: MD5 of the date text, RC4 over
//               the UTF-8 text, upper-case hex, MD5 of the body.
// Each Call run also reports the peak heap of one call, counted by the
// malloc family interposed below.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/md5.h>
#include <openssl/rc4.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zentor/appinfo.h"

// ---- Heap counting ------------------------------------------------------
// The library, ICU and OpenSSL all allocate through the malloc family, so
// interposing it in the executable sees every heap byte of a call.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long long> g_heap_now{0};
std::atomic<long long> g_heap_peak{0};

void count_in(void* block) {
  if (block == nullptr) return;
  long long now = g_heap_now += static_cast<long long>(malloc_usable_size(block));
  long long peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}
void count_out(void* block) {
  if (block != nullptr) g_heap_now -= static_cast<long long>(malloc_usable_size(block));
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  count_in(block);
  return block;
}
void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  count_in(block);
  return block;
}
void* realloc(void* old, size_t size) {
  count_out(old);
  void* block = __libc_realloc(old, size);
  count_in(block != nullptr ? block : (size != 0 ? old : nullptr));
  return block;
}
void free(void* block) {
  count_out(block);
  __libc_free(block);
}
void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  count_in(block);
  return block;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* block = memalign(alignment, size);
  if (block == nullptr) return 12;  // ENOMEM
  *out = block;
  return 0;
}
}

namespace {

namespace fs = std::filesystem;

const int64_t kSizes[] = {64, 1 << 10, 64 << 10, 1 << 20, 16 << 20};
const char kDateText[] = "2026-12-23T09:35:11+00:00";
const char kHeaderStart[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><KestrinLumoApplication SUM=\"";
const char kFacts[] =
    "<Version>3.2</Version><OSVersion>W.6.1.0.0.0.9</OSVersion>"
    "<Date>2026-12-23T09:35:11+00:00</Date><Locale>1031</Locale>"
    "<ID>{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}</ID><Encrypted C=\"R\">";
const char kTail[] = "</Encrypted></KestrinLumoApplication>";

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

// The atomic write with nothing around it; a fresh name each time is not
// needed, since the rename takes the temporary name away.
void atomic_write(const char* temp, const char* target, const char* bytes, size_t size) {
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) abort();
  if (write(fd, bytes, size) != static_cast<ssize_t>(size)) abort();
  if (close(fd) != 0) abort();
  if (rename(temp, target) != 0) abort();
}

void BM_Call(benchmark::State& state) {
  std::u16string text = survey_text(static_cast<size_t>(state.range(0)));
  if (WriteAppInfoW(u"bench.xml", nullptr, text.c_str()) != 1) {
    state.SkipWithError("WriteAppInfoW returned 0");
    return;
  }
  for (auto _ : state) {
    if (WriteAppInfoW(u"bench.xml", nullptr, text.c_str()) != 1) {
      state.SkipWithError("WriteAppInfoW returned 0");
      return;
    }
  }
  long long before = g_heap_now.load();
  g_heap_peak = before;
  WriteAppInfoW(u"bench.xml", nullptr, text.c_str());
  state.counters["peak_heap"] = static_cast<double>(g_heap_peak.load() - before);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_IoFloor(benchmark::State& state) {
  std::u16string text = survey_text(static_cast<size_t>(state.range(0)));
  if (WriteAppInfoW(u"floor.xml", nullptr, text.c_str()) != 1) {
    state.SkipWithError("WriteAppInfoW returned 0");
    return;
  }
  std::string record = content_of(g_folder / "floor.KTQ");
  std::string temp = (g_folder / "floor.tmp").string();
  std::string target = (g_folder / "floor.KTQ").string();
  for (auto _ : state) atomic_write(temp.c_str(), target.c_str(), record.data(), record.size());
  state.SetBytesProcessed(state.iterations() * state.range(0));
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

void BM_FullFloor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string utf8(n, '\0');
  std::u16string wide = survey_text(n);
  for (size_t i = 0; i < n; ++i) utf8[i] = static_cast<char>(wide[i]);
  const size_t header = sizeof kHeaderStart - 1 + 32 + 2;
  const size_t facts = sizeof kFacts - 1;
  const size_t body = facts + 2 * n + 12;
  std::string record(header + body + 25, '\0');
  std::string scratch(n, '\0');
  memcpy(&record[0], kHeaderStart, sizeof kHeaderStart - 1);
  memcpy(&record[header - 2], "\">", 2);
  memcpy(&record[header], kFacts, facts);
  memcpy(&record[header + facts + 2 * n], kTail, sizeof kTail - 1);
  std::string temp = (g_folder / "full.tmp").string();
  std::string target = (g_folder / "full.KTQ").string();
  for (auto _ : state) {
    unsigned char key[16];
    MD5(reinterpret_cast<const unsigned char*>(kDateText), sizeof kDateText - 1, key);
    RC4_KEY rc4;
    RC4_set_key(&rc4, sizeof key, key);
    RC4(&rc4, n, reinterpret_cast<const unsigned char*>(utf8.data()),
        reinterpret_cast<unsigned char*>(&scratch[0]));
    char* digits = &record[header + facts];
    for (size_t i = 0; i < n; ++i)
      memcpy(digits + 2 * i, kHex.pair[static_cast<unsigned char>(scratch[i])], 2);
    unsigned char sum[16];
    MD5(reinterpret_cast<const unsigned char*>(&record[header]), body, sum);
    char* sum_digits = &record[sizeof kHeaderStart - 1];
    for (int i = 0; i < 16; ++i) memcpy(sum_digits + 2 * i, kHex.pair[sum[i]], 2);
    atomic_write(temp.c_str(), target.c_str(), record.data(), record.size());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Interleaved by size, so that each size's three figures come from
// neighbouring moments of one run.
void register_all() {
  for (int64_t n : kSizes) {
    benchmark::RegisterBenchmark("Call", BM_Call)->Arg(n)->ArgName("n")->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("IoFloor", BM_IoFloor)->Arg(n)->ArgName("n")->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("FullFloor", BM_FullFloor)->Arg(n)->ArgName("n")->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  make_machine();
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return 0;
}
