// Prints the one table of `make bench`:
//   bench_table PORT_JSON [WINE_TEXT]
// PORT_JSON is Google Benchmark's JSON output of port_call_bench; WINE_TEXT
// holds the "wine <call|floor> <bytes> <microseconds> <rounds>" lines of
// wine_call_bench. Times are wall-clock; where the port's run repeated each
// benchmark, the medians of the repetitions.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

using Times = std::map<std::pair<std::string, long long>, double>;

const long long kSizes[] = {64, 1 << 10, 64 << 10, 1 << 20, 16 << 20};

double to_us(double value, const std::string& unit) {
  if (unit == "ns") return value / 1e3;
  if (unit == "ms") return value * 1e3;
  if (unit == "s") return value * 1e6;
  return value;
}

std::string size_name(long long n) {
  if (n >= (1 << 20)) return std::to_string(n >> 20) + " MiB";
  if (n >= (1 << 10)) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " B";
}

bool read_port(const char* file, Times* times, std::map<long long, double>* heap) {
  std::ifstream in(file);
  if (!in) return false;
  nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
  if (report.is_discarded() || !report.contains("benchmarks")) return false;
  for (const auto& run : report["benchmarks"]) {
    if (run.value("error_occurred", false)) continue;
    // With repetitions, only the medians are taken.
    if (run.value("run_type", "iteration") == "aggregate" &&
        run.value("aggregate_name", "") != "median")
      continue;
    std::string name = run.value("run_name", run.value("name", ""));
    size_t slash = name.find("/n:");
    if (slash == std::string::npos) continue;
    long long n = std::stoll(name.substr(slash + 3));
    std::string kind = name.substr(0, slash);
    (*times)[{kind, n}] = to_us(run.value("real_time", 0.0), run.value("time_unit", "us"));
    if (run.contains("peak_heap")) (*heap)[n] = run["peak_heap"].get<double>();
  }
  return true;
}

void read_wine(const char* file, Times* times) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag, kind;
    long long n = 0;
    double us = 0;
    if (fields >> tag >> kind >> n >> us && tag == "wine") (*times)[{kind, n}] = us;
  }
}

double get(const Times& times, const std::string& kind, long long n) {
  auto found = times.find({kind, n});
  return found == times.end() ? 0 : found->second;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_table PORT_JSON [WINE_TEXT]\n");
    return 2;
  }
  Times port;
  std::map<long long, double> heap;
  if (!read_port(argv[1], &port, &heap)) {
    std::fprintf(stderr, "bench_table: cannot read %s\n", argv[1]);
    return 1;
  }
  std::printf("Port (wall-clock, median of the repetitions of one run)\n");
  std::printf("%-8s %11s %11s %11s %8s %8s %9s %12s %10s\n", "text", "call us", "I/O us",
              "full us", "call/IO", "call/full", "call ns/B", "peak heap", "peak/n");
  for (long long n : kSizes) {
    double call = get(port, "Call", n), io = get(port, "IoFloor", n), full = get(port, "FullFloor", n);
    double peak = heap.count(n) ? heap[n] : 0;
    std::printf("%-8s %11.1f %11.1f %11.1f %8.2f %9.2f %9.2f %12.0f %10.2f%s\n", size_name(n).c_str(),
                call, io, full, ratio(call, io), ratio(call, full), 1e3 * call / n, peak, peak / n,
                peak > 3.0 * n + 16384 ? "  > 3n+16KiB" : "");
  }
  for (long long n : {1LL << 20, 16LL << 20}) {
    double call = get(port, "Call", n), full = get(port, "FullFloor", n);
    double mib = static_cast<double>(n) / (1 << 20);
    std::printf("throughput at %-6s: call %7.1f MiB/s, full floor %7.1f MiB/s, call/full %.2f\n",
                size_name(n).c_str(), ratio(mib, call / 1e6), ratio(mib, full / 1e6),
                ratio(full, call));
  }
  if (argc >= 3) {
    Times wine;
    read_wine(argv[2], &wine);
    std::printf("\nWine (median of rounds, wall-clock)\n");
    std::printf("%-8s %11s %11s %11s\n", "text", "call us", "floor us", "call/floor");
    for (long long n : {64LL, 1LL << 20}) {
      double call = get(wine, "call", n), floor = get(wine, "floor", n);
      std::printf("%-8s %11.1f %11.1f %11.2f\n", size_name(n).c_str(), call, floor, ratio(call, floor));
    }
  }
  return 0;
}
