// Prints the one table of `make bench`:
//   bench_table PORT_TEXT [WINE_TEXT [KTQ_TEXT]]
// PORT_TEXT holds the "port <kind> <bytes> <microseconds> <rounds>",
// "port heap <bytes> <peak>", "port heap-ansi <bytes> <peak>" and "port load <when> <1 min> <5 min>
// <15 min>" lines of port_call_bench; WINE_TEXT the "wine ..." lines of wine_call_bench. Times are
// wall-clock medians of interleaved rounds. KTQ_TEXT holds ktq_reader_bench's CSV (medians of its
// repetitions) and "ktq load ..." lines.
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Times = std::map<std::pair<std::string, long long>, double>;

// What one bench text gives, keyed by text size in bytes. A size or kind that was not in the text
// has no entry, and the readers below turn that into 0.
struct Run {
  Times times;
  std::map<long long, double> heap;
  std::map<long long, double> heap_ansi;  // of a WriteAppInfoA call
  // Keyed by size alone, so all kinds of one size share an entry and the last line read with a
  // round count wins.
  std::map<long long, int> rounds;
  std::vector<std::string> load;
};

// Ascending order matters: print_port subtracts neighbouring sizes and starts its marginal costs
// at index 2, which is 64 KiB.
const long long kPortSizes[] = {64, 1 << 10, 64 << 10, 1 << 20, 16 << 20, 256LL << 20};
const long long kWineSizes[] = {64, 1 << 20, 16 << 20};
// In bytes, 262144; a peak of exactly this much still meets the goal.
const double kHeapBound = 256 * 1024;

// The shift drops any remainder, so 1536 would read "1 KiB"; the sizes in the tables are whole
// multiples of their unit.
std::string size_name(long long n) {
  if (n >= (1 << 20)) return std::to_string(n >> 20) + " MiB";
  if (n >= (1 << 10)) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " B";
}

// Returns false only when the file cannot be opened. Lines with another tag or without the needed
// numbers are skipped, so a file with nothing useful still returns true and leaves the maps empty.
// A repeated kind and size overwrites the earlier value.
bool read_run(const char* file, const std::string& tag, Run* run) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string head, kind;
    if (!(fields >> head >> kind) || head != tag) continue;
    if (kind == "load") {
      // Skips the word and one separator: "port load before 0.5 0.4 0.3" is kept as "before 0.5
      // 0.4 0.3".
      run->load.push_back(line.substr(line.find("load") + 5));
      continue;
    }
    long long n = 0;
    double value = 0;
    int rounds = 0;
    if (!(fields >> n >> value)) continue;
    // Heap lines carry bytes, not microseconds, so they must not end up among the times.
    if (kind == "heap" || kind == "heap-ansi") {
      (kind == "heap" ? run->heap : run->heap_ansi)[n] = value;
      continue;
    }
    run->times[{kind, n}] = value;
    // The round count is optional; a line without one still keeps its time, and the table shows 0
    // rounds if no other line of that size has a count.
    if (fields >> rounds) run->rounds[n] = rounds;
  }
  return true;
}

// Gives 0 for a time that was not measured. Callers rely on this: a 0 call time skips a table row,
// and ratio turns it into 0.
double get(const Run& run, const std::string& kind, long long n) {
  auto found = run.times.find({kind, n});
  return found == run.times.end() ? 0 : found->second;
}

// 0 means that one side is missing, and it also avoids a division by zero. A goal of the form "at
// most" must therefore test for more than 0 too, or a missing figure would pass.
double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0; }

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

double heap_at(const std::map<long long, double>& heap, long long n) {
  auto found = heap.find(n);
  return found == heap.end() ? 0 : found->second;
}

// An empty map gives 0, which is below any bound, so callers test for emptiness before they give a
// verdict.
double largest(const std::map<long long, double>& heap) {
  double worst = 0;
  for (const auto& entry : heap) worst = entry.second > worst ? entry.second : worst;
  return worst;
}

void print_port(const Run& port) {
  std::printf("Port: medians of interleaved rounds, wall-clock microseconds\n");
  // The column widths here repeat those of the row format in the loop; change both together.
  std::printf("%-8s %6s %11s %11s %11s %11s %9s %9s %9s %10s %10s %9s\n", "text", "rounds", "call",
              "bare", "full", "mandated", "call/bare", "call/full", "call/mand", "peak heap",
              "A heap", "call ns/B");
  for (long long n : kPortSizes) {
    double call = get(port, "call", n);
    if (call == 0) continue;
    double bare = get(port, "bare", n), full = get(port, "full", n),
           mandated = get(port, "mandated", n);
    auto rounds = port.rounds.find(n);
    // Microseconds times 1e3 are nanoseconds, so a 64 B call of 6.4 us shows as 6400 / 64 = 100
    // ns/B.
    std::printf("%-8s %6d %11.1f %11.1f %11.1f %11.1f %9.3f %9.3f %9.3f %10.0f %10.0f %9.3f\n",
                size_name(n).c_str(), rounds != port.rounds.end() ? rounds->second : 0, call, bare,
                full, mandated, ratio(call, bare), ratio(call, full), ratio(call, mandated),
                heap_at(port.heap, n), heap_at(port.heap_ansi, n),
                1e3 * call / static_cast<double>(n));
  }
  std::printf("\nMarginal cost per text byte between sizes (ns/B)\n");
  std::printf("%-20s %9s %9s %9s %9s\n", "from - to", "call", "bare", "full", "mandated");
  // Subtracting two sizes cancels the fixed cost of a call. With 1000 us at 1 MiB and 16728.64 us
  // at 16 MiB, the extra 15728640 bytes cost 15728640 ns, or 1.000 ns/B.
  for (size_t i = 2; i + 1 < sizeof kPortSizes / sizeof kPortSizes[0]; ++i) {
    long long a = kPortSizes[i], b = kPortSizes[i + 1];
    // A missing time reads as 0 and would give a negative cost, so the table ends at the first
    // larger size without a call time.
    if (get(port, "call", b) == 0) break;
    double bytes = static_cast<double>(b - a);
    std::printf("%-20s", (size_name(a) + " - " + size_name(b)).c_str());
    for (const char* kind : {"call", "bare", "full", "mandated"})
      std::printf(" %9.3f", 1e3 * (get(port, kind, b) - get(port, kind, a)) / bytes);
    std::printf("\n");
  }
  std::printf("\nThroughput (MiB/s of survey text)\n");
  for (long long n : {1LL << 20, 16LL << 20, 256LL << 20}) {
    double call = get(port, "call", n), full = get(port, "full", n);
    if (call == 0) continue;
    double mib = static_cast<double>(n) / (1 << 20);
    // Throughput is the inverse of time, so call/full throughput is full time over call time: 1900
    // us full against 2000 us call gives 0.950. For 16 MiB, 2000 us is 8000 MiB/s.
    std::printf("%-8s call %8.1f, full floor %8.1f, call/full throughput %.3f\n",
                size_name(n).c_str(), mib / (call / 1e6), mib / (full / 1e6), ratio(full, call));
  }
}

// Same layout as the port table without the "full" columns, over the shorter list of sizes.
void print_wine(const Run& wine) {
  std::printf("\nWine: medians of interleaved rounds, wall-clock microseconds\n");
  std::printf("%-8s %6s %11s %11s %11s %9s %9s %10s %10s\n", "text", "rounds", "call", "bare",
              "mandated", "call/bare", "call/mand", "peak heap", "A heap");
  for (long long n : kWineSizes) {
    double call = get(wine, "call", n);
    if (call == 0) continue;
    double bare = get(wine, "bare", n), mandated = get(wine, "mandated", n);
    auto rounds = wine.rounds.find(n);
    std::printf("%-8s %6d %11.1f %11.1f %11.1f %9.3f %9.3f %10.0f %10.0f\n", size_name(n).c_str(),
                rounds != wine.rounds.end() ? rounds->second : 0, call, bare, mandated,
                ratio(call, bare), ratio(call, mandated), heap_at(wine.heap, n),
                heap_at(wine.heap_ansi, n));
  }
}

// The goals, each against the figures above.
void print_goals(const Run& port, const Run* wine) {
  std::printf("\nGoals\n");
  // Smaller is better here, hence the extra test for more than 0 in the verdict: an unmeasured
  // ratio of 0 would otherwise count as met.
  double r64 = ratio(get(port, "call", 64), get(port, "mandated", 64));
  std::printf("  port 64 B call/mandated %.3f <= 1.10: %s\n", r64, verdict(r64 > 0 && r64 <= 1.10));
  // Needs no such test, since an unmeasured 0 already fails a lower limit.
  double t1 = ratio(get(port, "full", 1 << 20), get(port, "call", 1 << 20));
  std::printf("  port 1 MiB call/full throughput %.3f >= 0.95: %s\n", t1, verdict(t1 >= 0.95));
  // Takes the peak over every size that was read, including sizes the table does not list.
  double worst = largest(port.heap);
  std::printf("  port peak heap of one call, largest %.0f B <= 256 KiB: %s\n", worst,
              verdict(!port.heap.empty() && worst <= kHeapBound));
  worst = largest(port.heap_ansi);
  std::printf("  port peak heap of one WriteAppInfoA call, largest %.0f B <= 256 KiB: %s\n", worst,
              verdict(!port.heap_ansi.empty() && worst <= kHeapBound));
  // Without Wine figures their goals are left out, not reported as missed.
  if (wine == nullptr) return;
  for (long long n : {64LL, 1LL << 20}) {
    double r = ratio(get(*wine, "call", n), get(*wine, "mandated", n));
    std::printf("  wine %s call/mandated %.3f <= 1.10: %s\n", size_name(n).c_str(), r,
                verdict(r > 0 && r <= 1.10));
  }
  worst = largest(wine->heap);
  std::printf("  wine peak heap of one call (the DLL's own), largest %.0f B <= 256 KiB: %s\n",
              worst, verdict(!wine->heap.empty() && worst <= kHeapBound));
  worst = largest(wine->heap_ansi);
  std::printf("  wine peak heap of one WriteAppInfoA call, largest %.0f B <= 256 KiB: %s\n", worst,
              verdict(!wine->heap_ansi.empty() && worst <= kHeapBound));
}

// ktq_reader_bench's rows: name (without "_median") to column to value.
struct KtqRun {
  // Cells stay text because a row mixes numbers with units such as "ns"; ktq_value converts them
  // when asked.
  std::map<std::string, std::map<std::string, std::string>> rows;
  std::vector<std::string> load;
};

// Splits on commas outside quotes and drops the quotes themselves: "a,b",3 in a line gives the
// fields a,b and 3. The result has at least one field, which is empty for an empty line.
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  fields.push_back(field);
  return fields;
}

bool read_ktq(const char* file, KtqRun* run) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  std::vector<std::string> header;
  while (std::getline(in, line)) {
    // Load lines share the file with the CSV and have to be taken out before the line is split; 9
    // is the length of the prefix.
    if (line.rfind("ktq load ", 0) == 0) {
      run->load.push_back(line.substr(9));
      continue;
    }
    std::vector<std::string> fields = csv_fields(line);
    // A row's cells are named by the latest header above it, so rows before the first header are
    // skipped.
    if (!fields.empty() && fields[0] == "name") {
      header = fields;
      continue;
    }
    const std::string kMedian = "_median";
    // Keeps the median rows alone, dropping single repetitions and other aggregates. The length
    // test comes first so that the subtraction in the comparison cannot wrap around.
    if (header.empty() || fields.size() < 2 || fields[0].size() <= kMedian.size() ||
        fields[0].compare(fields[0].size() - kMedian.size(), kMedian.size(), kMedian) != 0)
      continue;
    std::string name = fields[0].substr(0, fields[0].size() - kMedian.size());
    // Starts at 1 because column 0 is the name, and stops at the shorter of row and header.
    for (size_t n = 1; n < fields.size() && n < header.size(); ++n)
      run->rows[name][header[n]] = fields[n];
  }
  return true;
}

double ktq_value(const KtqRun& run, const std::string& name, const std::string& column) {
  auto row = run.rows.find(name);
  // A missing row, a missing column and an empty cell all give 0; std::stod would throw on empty
  // text.
  if (row == run.rows.end()) return 0;
  auto value = row->second.find(column);
  return value == row->second.end() || value->second.empty() ? 0 : std::stod(value->second);
}

// Milliseconds of a row's real time, whatever unit it was given in.
double ktq_ms(const KtqRun& run, const std::string& name) {
  auto row = run.rows.find(name);
  if (row == run.rows.end()) return 0;
  std::string unit = row->second.count("time_unit") ? row->second.at("time_unit") : "ms";
  // 2500000 with unit "ns" becomes 2.5 ms. Any other unit text is taken as milliseconds.
  double scale = unit == "ns" ? 1e-6 : unit == "us" ? 1e-3 : unit == "s" ? 1e3 : 1;
  return ktq_value(run, name, "real_time") * scale;
}

// One goal of the table: a figure and its floor, both from this run and in
// one unit, their ratio, the goal as people read it, and whether it is met.
struct GoalRow {
  std::string what;  // "measured / floor"
  double measured = 0, floor = 0;
  const char* unit = "ms";
  std::string goal;
  bool met = false;
};

// A goal that bounds the ratio itself: met when measured / floor <= most.
GoalRow ratio_goal(std::string what, double measured, double floor, const char* unit, double most) {
  char goal[32];
  std::snprintf(goal, sizeof goal, "ratio <= %g", most);
  double r = ratio(measured, floor);
  return {std::move(what), measured, floor, unit, goal, r > 0 && r <= most};
}

// The goals as one table; a figure missing from the run is 0 and its goal
// not met.
void print_goal_table(const char* title, const std::vector<GoalRow>& goals) {
  std::printf("\n%s (ratio = measured / floor, both from this run)\n", title);
  std::printf("  %-68s %12s %12s %8s  %-28s %s\n", "what", "measured", "floor", "ratio", "goal",
              "");
  for (const GoalRow& goal : goals) {
    std::printf("  %-68s %9.1f %-2s %9.1f %-2s %8.2f  %-28s %s\n", goal.what.c_str(), goal.measured,
                goal.unit, goal.floor, goal.unit, ratio(goal.measured, goal.floor),
                goal.goal.c_str(), verdict(goal.met));
  }
}

void print_ktq(const KtqRun& ktq) {
  std::printf("\nktq over 100,000 warm records (medians of repetitions, the walk included)\n");
  for (const std::string& load : ktq.load) std::printf("load average %s\n", load.c_str());
  const std::string inspect = "BM_InspectFiles/files:100000/threads:";
  const std::string folders = "BM_InspectFolders/files:100000/threads:";
  const std::string floor = "BM_ReadFilesFloor/files:100000/threads:";
  const std::string collect = "BM_CollectFresh/files:100000/threads:";
  const std::string small = "BM_InspectFoldersOf100/files:100000/threads:";
  const std::string small_floor = "BM_ReadFoldersFloor/files:100000/per_folder:100/threads:";
  const std::string folders_floor = "BM_ReadFoldersFloor/files:100000/per_folder:1000/threads:";
  for (const std::string& row :
       {inspect + "1/real_time",
        inspect + "8/real_time",
        folders + "1/real_time",
        folders + "8/real_time",
        small + "1/real_time",
        small + "8/real_time",
        floor + "1/real_time",
        floor + "8/real_time",
        folders_floor + "1/real_time",
        folders_floor + "8/real_time",
        small_floor + "1/real_time",
        small_floor + "8/real_time",
        collect + "1/real_time",
        collect + "8/real_time",
        std::string("BM_CollectRerun/files:100000/changed:0/real_time"),
        std::string("BM_CollectRerun/files:100000/changed:1000/real_time"),
        std::string("BM_CollectFreshPostgres/files:100000/threads:8/real_time"),
        std::string("BM_PostgresBareCopy/files:100000/real_time"),
        std::string("BM_PostgresBareRowUpdate/files:100000/real_time"),
        std::string("BM_CollectRerunPostgres/files:100000/changed:0/real_time"),
        std::string("BM_CollectRerunPostgres/files:100000/changed:1000/real_time"),
        std::string("BM_WalkFiles/files:100000/per_folder:0/real_time"),
        std::string("BM_WalkFiles/files:100000/per_folder:1000/real_time")}) {
    std::printf("%-56s %9.1f ms %10.0f records/s\n", row.c_str(), ktq_ms(ktq, row),
                ktq_value(ktq, row, "items_per_second"));
  }
  const std::string first = "BM_FirstOutput/iterations:5/manual_time";
  std::printf("%-56s %9.1f ms to the first line, %.1f ms the whole run\n", first.c_str(),
              ktq_ms(ktq, first), ktq_value(ktq, first, "whole_run_ms"));
  std::printf("\nktq report over about 1M records (medians of repetitions)\n");
  for (const char* store : {"0", "1"}) {
    for (const char* sites : {"10000", "1"}) {
      std::string args = std::string("/store:") + store + "/sites:" + sites + "/real_time";
      for (const char* name : {"BM_ReportPage", "BM_RecordsScanFloor"}) {
        std::string row = name + args;
        std::printf("%-56s %9.1f ms\n", row.c_str(), ktq_ms(ktq, row));
      }
    }
  }

  double one = ktq_value(ktq, inspect + "1/real_time", "items_per_second");
  double eight = ktq_value(ktq, inspect + "8/real_time", "items_per_second");
  double loaded = ktq_value(ktq, collect + "8/real_time", "items_per_second");
  double first_ms = ktq_ms(ktq, first);
  double walk_ms = ktq_ms(ktq, "BM_WalkFiles/files:100000/per_folder:1000/real_time");
  std::vector<GoalRow> goals;
  goals.push_back({"inspect, 1 thread / reading the files alone",
                   ktq_ms(ktq, inspect + "1/real_time"), ktq_ms(ktq, floor + "1/real_time"), "ms",
                   ">= 100000 records/s", one >= 100000});
  goals.push_back({"inspect, 8 threads / reading the files alone",
                   ktq_ms(ktq, inspect + "8/real_time"), ktq_ms(ktq, floor + "8/real_time"), "ms",
                   ">= 6 x 1 thread's records/s", ratio(eight, one) >= 6});
  goals.push_back({"collect, 8 threads / inspect, 8 threads", ktq_ms(ktq, collect + "8/real_time"),
                   ktq_ms(ktq, inspect + "8/real_time"), "ms", ">= 100000 records/s",
                   loaded >= 100000});
  GoalRow first_line = {"first line of a 100,000-record walk / the walk alone",
                        first_ms,
                        walk_ms,
                        "ms",
                        "< 1",
                        false};
  first_line.met = first_ms > 0 && walk_ms > 0 && first_ms < walk_ms;
  goals.push_back(first_line);
  for (const char* store : {"0", "1"}) {
    for (const char* sites : {"10000", "1"}) {
      std::string args = std::string("store:") + store + "/sites:" + sites + "/real_time";
      goals.push_back(ratio_goal(std::string("report page, ") +
                                     (*store == '0' ? "SQLite" : "PostgreSQL") + ", 1M records, " +
                                     (std::string(sites) == "1" ? "1 site" : "10,000 sites") +
                                     " / scan of records",
                                 ktq_ms(ktq, "BM_ReportPage/" + args),
                                 ktq_ms(ktq, "BM_RecordsScanFloor/" + args), "ms", 4));
    }
  }
  // An inspect run against the reads alone of the same files, in both
  // shapes: its walk, check, decoding and output cost at most as much again.
  for (const auto& [run, under, shape] :
       {std::make_tuple(inspect, floor, "one folder of 100,000"),
        std::make_tuple(small, small_floor, "1,000 folders of 100")}) {
    for (const char* threads : {"1", "8"}) {
      goals.push_back(ratio_goal(std::string("inspect, ") + shape + ", " + threads +
                                     (threads[0] == '1' ? " thread" : " threads") +
                                     " / reading the files alone",
                                 ktq_ms(ktq, run + threads + "/real_time"),
                                 ktq_ms(ktq, under + threads + "/real_time"), "ms", 2.0));
    }
  }
  GoalRow scaling = {"inspect, 100 folders of 1,000: 1 thread / 8 threads",
                     ktq_ms(ktq, folders + "1/real_time"),
                     ktq_ms(ktq, folders + "8/real_time"),
                     "ms",
                     "ratio >= 6",
                     false};
  scaling.met = ratio(scaling.measured, scaling.floor) >= 6;
  goals.push_back(scaling);
  // Peak memory of whole runs over files in folders of 100: bounded by the
  // folder, so that four times the records take no more.
  auto peak = [&ktq](long long records, int kind) {
    return ktq_value(ktq,
                     "BM_KtqPeakMemory/records:" + std::to_string(records) +
                         "/kind:" + std::to_string(kind) + "/iterations:1/manual_time",
                     "peak_MiB");
  };
  const char* const kinds[] = {"inspect", "collect into a fresh SQLite file"};
  const double bounds[] = {64, 128};
  for (int kind = 0; kind < 2; ++kind) {
    GoalRow row = {
        std::string(kinds[kind]) + ", peak RSS at 4,000,000 / at 1,000,000 records",
        peak(4000000, kind),
        peak(1000000, kind),
        "MiB",
        "<= " + std::to_string(static_cast<int>(bounds[kind])) + " MiB at 1M, ratio <= 1.1",
        false};
    row.met = row.floor > 0 && row.floor <= bounds[kind] && ratio(row.measured, row.floor) <= 1.1;
    goals.push_back(row);
  }
  // Reruns beside the fresh load of the same store, measured in the same run.
  const std::pair<const char*, std::string> stores[] = {
      {"SQLite", collect + "8/real_time"},
      {"PostgreSQL", "BM_CollectFreshPostgres/files:100000/threads:8/real_time"}};
  for (const auto& [store, fresh] : stores) {
    std::string rerun =
        std::string(store) == "SQLite" ? "BM_CollectRerun" : "BM_CollectRerunPostgres";
    goals.push_back(ratio_goal(
        std::string("collect rerun into ") + store + ", nothing changed / the fresh load",
        ktq_ms(ktq, rerun + "/files:100000/changed:0/real_time"), ktq_ms(ktq, fresh), "ms", 0.2));
    goals.push_back(ratio_goal(
        std::string("collect rerun into ") + store + ", 1 % of files changed / the fresh load",
        ktq_ms(ktq, rerun + "/files:100000/changed:1000/real_time"), ktq_ms(ktq, fresh), "ms",
        0.3));
  }
  // A fresh load into the server beside a bare copy of the same rows into
  // the same schema, of the same run.
  goals.push_back(
      ratio_goal("PostgreSQL fresh load, 8 threads / bare copy of its rows",
                 ktq_ms(ktq, "BM_CollectFreshPostgres/files:100000/threads:8/real_time"),
                 ktq_ms(ktq, "BM_PostgresBareCopy/files:100000/real_time"), "ms", 1.5));
  print_goal_table("ktq goals", goals);
  // What bounds the inspect goals: the reads alone, and one folder's listing.
  double floor_one = ktq_value(ktq, floor + "1/real_time", "items_per_second");
  double floor_eight = ktq_value(ktq, floor + "8/real_time", "items_per_second");
  std::printf(
      "  inspect: %.0f records/s on 1 thread, %.0f on 8 (%.2f x); reading the files alone scales "
      "%.2f x\n",
      one, eight, ratio(eight, one), ratio(floor_eight, floor_one));
  double folders_one = ktq_value(ktq, folders + "1/real_time", "items_per_second");
  double folders_eight = ktq_value(ktq, folders + "8/real_time", "items_per_second");
  std::printf("  in 100 folders of 1,000: 1 thread %.0f records/s, 8 threads %.2f x\n", folders_one,
              ratio(folders_eight, folders_one));
  std::printf("  collect, 8 threads: %.0f records/s\n", loaded);
  // Not a goal: the paths kept for --prune grow with the run.
  std::printf("  collect --prune: peak %.1f MiB at 1,000,000 records, %.1f MiB at 4,000,000\n",
              peak(1000000, 2), peak(4000000, 2));
}

}  // namespace

// The exit status tells only whether the table could be printed: 2 for wrong usage, 1 for an
// unreadable PORT_TEXT, 0 otherwise, even when goals are not met.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_table PORT_TEXT [WINE_TEXT [KTQ_TEXT]]\n");
    return 2;
  }
  Run port, wine;
  if (!read_run(argv[1], "port", &port)) {
    std::fprintf(stderr, "bench_table: cannot read %s\n", argv[1]);
    return 1;
  }
  // An unreadable WINE_TEXT is no error; its table and goals are simply left out.
  bool have_wine = argc >= 3 && read_run(argv[2], "wine", &wine);
  for (const std::string& load : port.load) std::printf("load average %s\n", load.c_str());
  std::printf("\n");
  print_port(port);
  if (have_wine) print_wine(wine);
  print_goals(port, have_wine ? &wine : nullptr);
  KtqRun ktq;
  // Arguments go by position, so KTQ_TEXT needs a WINE_TEXT before it, though that one need not be
  // readable.
  if (argc >= 4 && read_ktq(argv[3], &ktq)) print_ktq(ktq);
  return 0;
}
