// Writes one record name many times from several threads:
//   zentor_race_writer NAME CALLS [THREADS [STATS_FILE]]
// CALLS is per thread. The exit code is the number of calls that returned 0
// (at most 255); STATS_FILE, when given, gets "calls zeros slowest_ms".
// Started by the Windows tests and by the host-side attack scripts.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "zentor/appinfo.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3 || argc > 5) return 255;
  const wchar_t* name = argv[1];
  int calls = _wtoi(argv[2]);
  int threads = argc > 3 ? _wtoi(argv[3]) : 1;
  if (calls < 0 || threads < 1) return 255;
  std::atomic<int> zeros{0};
  std::atomic<ULONGLONG> slowest{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        ULONGLONG start = GetTickCount64();
        if (WriteAppInfoW(name, nullptr, L"race writer") != 1) ++zeros;
        ULONGLONG took = GetTickCount64() - start;
        ULONGLONG seen = slowest.load();
        while (took > seen && !slowest.compare_exchange_weak(seen, took)) {
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  if (argc > 4) {
    FILE* stats = _wfopen(argv[4], L"w");
    if (stats == nullptr) return 255;
    fprintf(stats, "%d %d %llu\n", calls * threads, zeros.load(),
            static_cast<unsigned long long>(slowest.load()));
    fclose(stats);
  }
  return std::min(zeros.load(), 254);
}
