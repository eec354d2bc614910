// Writes one record name many times from several threads:
//   zentor_race_writer NAME CALLS [THREADS [STATS_FILE [EXIT_EVENT]]]
// CALLS is per thread. The exit code is the number of calls that returned 0
// (at most 255); STATS_FILE, when given and not "-", gets "calls zeros
// slowest_ms". With EXIT_EVENT one more thread waits for that named event
// and then ends the process with ExitProcess, whatever the writers are
// doing. Started by the Windows tests and by the host-side attack scripts.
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
  if (argc < 3 || argc > 6) return 255;
  const wchar_t* name = argv[1];
  int calls = _wtoi(argv[2]);
  int threads = argc > 3 ? _wtoi(argv[3]) : 1;
  if (calls < 0 || threads < 1) return 255;
  if (argc > 5) {
    HANDLE exit_event = CreateEventW(nullptr, TRUE, FALSE, argv[5]);
    if (exit_event == nullptr) return 255;
    std::thread([exit_event] {
      WaitForSingleObject(exit_event, INFINITE);
      ExitProcess(253);
    }).detach();
  }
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
  if (argc > 4 && wcscmp(argv[4], L"-") != 0) {
    FILE* stats = _wfopen(argv[4], L"w");
    if (stats == nullptr) return 255;
    fprintf(stats, "%d %d %llu\n", calls * threads, zeros.load(),
            static_cast<unsigned long long>(slowest.load()));
    fclose(stats);
  }
  return std::min(zeros.load(), 254);
}
