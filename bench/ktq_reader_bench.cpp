// How fast ktq checks records: one record in memory by payload size, whole
// inspect runs over 100,000 record files on 1 to all threads, the walk alone,
// the time to the first output of a large walk, a collect of them into a
// fresh SQLite database and into a local PostgreSQL server on 1 and 8
// threads, beside a bare copy of the same rows into that server, records of
// 64 MiB built to be as costly as possible: in memory, and as whole ktq
// runs with their peak memory; and the peak memory of whole ktq runs over
// millions of small records.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "collect_command.h"
#include "check_command.h"
#include "discard_buffer.h"
#include "ordered_work.h"
#include "pg_connection.h"
#include "record_file.h"
#include "record_builder.h"
#include "record_inputs.h"
#include "record_reader.h"
#include "report_database.h"
#include "store_schema.h"
#include "thread_descriptors.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using ktq_bench::DiscardBuffer;

std::string record_of_size(size_t payload_size, const char* cipher) {
  ktq_test::RecordPieces pieces;
  pieces.cipher = cipher;
  pieces.payload = std::string(payload_size, 'a');
  return ktq_test::build_record(pieces);
}

void BM_InspectRecord(benchmark::State& state) {
  std::string record =
      record_of_size(static_cast<size_t>(state.range(0)), state.range(1) ? "R" : "X");
  for (auto _ : state) {
    ktq::RecordReport report = ktq::inspect_record(record);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record.size()));
}
BENCHMARK(BM_InspectRecord)
    ->ArgsProduct({{0, 64, 1024, 65536}, {1, 0}})
    ->ArgNames({"payload", "rc4"});

void BM_InspectDamagedRecord(benchmark::State& state) {
  std::string record = record_of_size(64, "R");
  record.resize(record.size() / 2);
  for (auto _ : state) {
    ktq::RecordReport report = ktq::inspect_record(record);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InspectDamagedRecord);

// A folder of `count` distinct records with 64-byte survey texts, all in it
// or `per_folder` to a subfolder, made once per shape and shared by every
// benchmark that asks for it.
class RecordFolder {
 public:
  RecordFolder(size_t count, size_t per_folder) {
    std::string pattern = (fs::temp_directory_path() / "ktq-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    ktq_test::RecordPieces pieces;
    for (size_t n = 0; n < count; ++n) {
      std::string number = std::to_string(n);
      pieces.payload = "survey answer " + std::string(50 - number.size(), '.') + number;
      fs::path folder = folder_;
      if (per_folder != 0) {
        folder /= "machine-" + std::to_string(n / per_folder);
        if (n % per_folder == 0) fs::create_directory(folder);
      }
      std::ofstream(folder / (number + ".KTQ"), std::ios::binary) << ktq_test::build_record(pieces);
    }
    // On disk before any run is timed, so that the write-back of the new
    // files does not run beside the runs.
    ::sync();
    made_ = std::chrono::steady_clock::now();
    // Walked as ktq walks a folder, so that files are opened as it opens them.
    ktq::InputOptions options;
    options.paths = {folder_.string()};
    std::istringstream no_list;
    inputs_ = ktq::expand_inputs(options, no_list);
  }
  ~RecordFolder() {
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  const fs::path& folder() const { return folder_; }
  const ktq::RecordInputs& inputs() const { return inputs_; }
  // Waits until the files' changes are old enough for a collect to trust
  // them, as those of a fleet's share are by the next hourly run.
  void wait_until_settled() const {
    std::this_thread::sleep_until(made_ + std::chrono::nanoseconds(ktq::kSettledAfterNs) +
                                  std::chrono::milliseconds(100));
  }
  // Gives `count` files from `first` on (wrapping) new content of the same
  // kind, the `round`th time, and waits until those changes have settled.
  void rewrite(size_t first, size_t count, size_t round) const {
    ktq_test::RecordPieces pieces;
    size_t files = inputs_.files.size();
    for (size_t k = 0; k < count; ++k) {
      const std::string& path = inputs_.files[(first + k) % files].path;
      std::string number = std::to_string(round);
      pieces.payload = "survey answer again " + std::string(44 - number.size(), '.') + number;
      std::ofstream(path, std::ios::binary) << ktq_test::build_record(pieces);
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(ktq::kSettledAfterNs) +
                                std::chrono::milliseconds(100));
  }

  static const RecordFolder& of(size_t count, size_t per_folder = 0) {
    static std::map<std::pair<size_t, size_t>, std::unique_ptr<RecordFolder>> folders;
    auto& folder = folders[{count, per_folder}];
    if (!folder) folder = std::make_unique<RecordFolder>(count, per_folder);
    return *folder;
  }

 private:
  fs::path folder_;
  ktq::RecordInputs inputs_;
  std::chrono::steady_clock::time_point made_;
};

unsigned threads_of(int64_t arg) {
  return arg == 0 ? ktq::default_thread_count() : static_cast<unsigned>(arg);
}

// Whole inspect runs over files as JSON Lines, the walk included, with the
// files in one folder or `per_folder` to a subfolder: threads 0 stands for
// one per core.
void inspect_runs(benchmark::State& state, size_t per_folder) {
  auto count = static_cast<size_t>(state.range(0));
  const RecordFolder& folder = RecordFolder::of(count, per_folder);
  ktq::InspectOptions options;
  options.format = ktq::OutputFormat::kJson;
  options.threads = threads_of(state.range(1));
  options.quiet = true;
  // Set before any early return: a CSV table needs the counters of its
  // group's rows in every row.
  state.counters["threads"] = options.threads;
  if (folder.inputs().files.size() != count) {
    state.SkipWithError("cannot make the record files");
    return;
  }
  DiscardBuffer discard;
  std::ostream out(&discard);
  ktq::InputOptions walked;
  walked.paths = {folder.folder().string()};
  std::istringstream no_list;
  for (auto _ : state) {
    // The walk is part of the run: records are checked as it finds them.
    ktq::InputWalk walk(walked, no_list);
    int status = ktq::inspect_inputs(walk, options, out, out);
    if (status != 0) state.SkipWithError("a record did not check out");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_InspectFiles(benchmark::State& state) { inspect_runs(state, 0); }
BENCHMARK(BM_InspectFiles)
    ->ArgsProduct({{100000}, {1, 2, 4, 8, 0}})
    ->ArgNames({"files", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same runs over the records in 100 folders of 1,000, as a fleet's are
// kept: no single folder must be listed whole before its first check.
void BM_InspectFolders(benchmark::State& state) { inspect_runs(state, 1000); }
BENCHMARK(BM_InspectFolders)
    ->ArgsProduct({{100000}, {1, 8}})
    ->ArgNames({"files", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same runs over 1,000 folders of 100, the other common shape of a
// gathered tree: many small folders, each listed and entered in turn.
void BM_InspectFoldersOf100(benchmark::State& state) { inspect_runs(state, 100); }
BENCHMARK(BM_InspectFoldersOf100)
    ->ArgsProduct({{100000}, {1, 8}})
    ->ArgNames({"files", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor under an inspect run: what any sound reader of these files must
// do per file, and nothing else: open it by name in its folder without
// following a link, fstat it, read it, close it, on `threads` threads that
// claim 64 files at a time, each with a descriptor table of its own as
// ktq's workers have. No walk, no check, no output. The files are in one
// folder, or `per_folder` to a subfolder.
void read_floor_runs(benchmark::State& state, size_t per_folder) {
  const RecordFolder& folder = RecordFolder::of(static_cast<size_t>(state.range(0)), per_folder);
  const ktq::RecordInputs& inputs = folder.inputs();
  unsigned threads = threads_of(state.range(per_folder == 0 ? 1 : 2));
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    auto read_share = [&] {
      if (threads > 1) ktq::use_own_descriptor_table();
      ktq::FolderCursor cursor(inputs.folders);
      std::vector<char> buffer(4096);
      for (;;) {
        size_t begin = next.fetch_add(64);
        if (begin >= inputs.files.size()) break;
        size_t end = std::min(inputs.files.size(), begin + 64);
        for (size_t i = begin; i < end; ++i) {
          ktq::Finding failure;
          int fd = ktq::open_input(inputs.files[i], cursor, &failure);
          struct stat info {};
          if (fd < 0 || ::fstat(fd, &info) != 0 || ::read(fd, buffer.data(), buffer.size()) <= 0)
            failed = true;
          if (fd >= 0) ::close(fd);
        }
      }
    };
    // One thread reads on this one, as ktq's single worker does; more read
    // on threads of their own, as ktq's workers do.
    if (threads <= 1) {
      read_share();
      continue;
    }
    std::vector<std::thread> pool;
    for (unsigned n = 0; n < threads; ++n) pool.emplace_back(read_share);
    for (std::thread& thread : pool) thread.join();
  }
  state.counters["threads"] = threads;
  if (failed) state.SkipWithError("a file could not be read");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadFilesFloor(benchmark::State& state) { read_floor_runs(state, 0); }
BENCHMARK(BM_ReadFilesFloor)
    ->ArgsProduct({{100000}, {1, 8}})
    ->ArgNames({"files", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same floor under the runs over folders: 1,000 of 100 and 100 of 1,000.
void BM_ReadFoldersFloor(benchmark::State& state) {
  read_floor_runs(state, static_cast<size_t>(state.range(1)));
}
BENCHMARK(BM_ReadFoldersFloor)
    ->ArgsProduct({{100000}, {100, 1000}, {1, 8}})
    ->ArgNames({"files", "per_folder", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The walk alone, over the same files: what finding them costs, and how long
// a run that printed nothing before its walk ended would wait.
void BM_WalkFiles(benchmark::State& state) {
  const RecordFolder& folder =
      RecordFolder::of(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  ktq::InputOptions walked;
  walked.paths = {folder.folder().string()};
  std::istringstream no_list;
  for (auto _ : state) {
    ktq::RecordInputs inputs = ktq::expand_inputs(walked, no_list);
    if (inputs.files.size() != static_cast<size_t>(state.range(0)))
      state.SkipWithError("the walk found other files");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WalkFiles)
    ->ArgsProduct({{100000}, {0, 1000}})
    ->ArgNames({"files", "per_folder"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Notes when the first output of a run arrives, and swallows it all.
class FirstOutputBuffer : public std::streambuf {
 public:
  std::optional<std::chrono::steady_clock::time_point> first;

 protected:
  int overflow(int c) override {
    note();
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    note();
    return n;
  }

 private:
  void note() {
    if (!first) first = std::chrono::steady_clock::now();
  }
};

// A text inspect on 8 threads of 100,000 records in folders of 1,000: the
// time to its first line of output (manual time), and the whole run's time.
void BM_FirstOutput(benchmark::State& state) {
  const RecordFolder& folder = RecordFolder::of(100000, 1000);
  ktq::InspectOptions options;
  options.threads = 8;
  options.quiet = true;
  ktq::InputOptions walked;
  walked.paths = {folder.folder().string()};
  std::istringstream no_list;
  double whole = 0;
  for (auto _ : state) {
    FirstOutputBuffer buffer;
    std::ostream out(&buffer);
    ktq::InputWalk walk(walked, no_list);
    auto started = std::chrono::steady_clock::now();
    int status = ktq::inspect_inputs(walk, options, out, out);
    auto ended = std::chrono::steady_clock::now();
    if (status != 0 || !buffer.first) {
      state.SkipWithError("the run printed nothing or failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*buffer.first - started).count());
    whole = std::max(whole, std::chrono::duration<double>(ended - started).count());
  }
  state.counters["whole_run_ms"] = whole * 1e3;
}
BENCHMARK(BM_FirstOutput)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Loads every record into a fresh database, the walk included.
void BM_CollectFresh(benchmark::State& state) {
  const RecordFolder& folder = RecordFolder::of(static_cast<size_t>(state.range(0)));
  DiscardBuffer discard;
  std::ostream out(&discard);
  ktq::CollectOptions options;
  options.database =
      (folder.folder().parent_path() / (folder.folder().filename().string() + ".db")).string();
  options.threads = threads_of(state.range(1));
  options.quiet = true;
  ktq::InputOptions walked;
  walked.paths = {folder.folder().string()};
  std::istringstream no_list;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(options.database + suffix);
    ktq::InputWalk walk(walked, no_list);
    state.ResumeTiming();
    if (ktq::collect_records(walk, options, out, out) != 0) state.SkipWithError("collect failed");
  }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(options.database + suffix);
  state.counters["threads"] = options.threads;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CollectFresh)
    ->ArgsProduct({{100000}, {1, 8}})
    ->ArgNames({"files", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Reruns over the records a first run loaded, on 8 threads, the walk
// included: none of them changed, or `changed` of them rewritten with new
// content (and settled) before each run. Timed beside the fresh loads of
// the same files, in the same run.
void collect_reruns(benchmark::State& state, const std::string& database,
                    const std::function<void()>& make_empty) {
  const RecordFolder& folder = RecordFolder::of(static_cast<size_t>(state.range(0)));
  auto changed = static_cast<size_t>(state.range(1));
  // The counters of the fresh loads that share their CSV table.
  state.counters["threads"] = 8;
  DiscardBuffer discard;
  std::ostream out(&discard);
  ktq::CollectOptions options;
  options.database = database;
  options.threads = 8;
  options.quiet = true;
  ktq::InputOptions walked;
  walked.paths = {folder.folder().string()};
  std::istringstream no_list;
  folder.wait_until_settled();
  make_empty();
  {
    ktq::InputWalk walk(walked, no_list);
    if (ktq::collect_records(walk, options, out, out) != 0) state.SkipWithError("collect failed");
  }
  size_t round = 0;
  for (auto _ : state) {
    if (changed > 0) {
      state.PauseTiming();
      folder.rewrite(round * changed, changed, round);
      ++round;
      state.ResumeTiming();
    }
    ktq::InputWalk walk(walked, no_list);
    if (ktq::collect_records(walk, options, out, out) != 0) state.SkipWithError("collect failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CollectRerun(benchmark::State& state) {
  const RecordFolder& folder = RecordFolder::of(static_cast<size_t>(state.range(0)));
  std::string database =
      (folder.folder().parent_path() / (folder.folder().filename().string() + "-rerun.db"))
          .string();
  auto remove = [&database] {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database + suffix);
  };
  collect_reruns(state, database, remove);
  remove();
}
BENCHMARK(BM_CollectRerun)
    ->ArgsProduct({{100000}, {0, 1000}})
    ->ArgNames({"files", "changed"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same load into a fresh database on a local PostgreSQL server, over
// its unix socket, with 8 checking threads.
void BM_CollectFreshPostgres(benchmark::State& state) {
  const RecordFolder& folder = RecordFolder::of(static_cast<size_t>(state.range(0)));
  // Set before any early return: a CSV table needs the counters of its
  // group's rows in every row, whichever comes first.
  state.counters["threads"] = static_cast<double>(state.range(1));
  ktq_bench::BenchServer& server = ktq_bench::BenchServer::the();
  if (!server.started()) {
    state.SkipWithError("no PostgreSQL server (tests/ktq/pg_instance.sh failed)");
    return;
  }
  DiscardBuffer discard;
  std::ostream out(&discard);
  ktq::CollectOptions options;
  options.threads = static_cast<unsigned>(state.range(1));
  options.quiet = true;
  std::string error;
  std::unique_ptr<ktq::PgConnection> admin =
      ktq::PgConnection::connect("host=" + server.folder() + " user=ktq dbname=postgres", error);
  if (!admin) {
    state.SkipWithError(error.c_str());
    return;
  }
  ktq::InputOptions walked;
  walked.paths = {folder.folder().string()};
  std::istringstream no_list;
  for (auto _ : state) {
    state.PauseTiming();
    admin->execute("DROP DATABASE IF EXISTS bench", error);
    admin->execute("CREATE DATABASE bench", error);
    options.database = "host=" + server.folder() + " user=ktq dbname=bench";
    ktq::InputWalk walk(walked, no_list);
    state.ResumeTiming();
    if (ktq::collect_records(walk, options, out, out) != 0) state.SkipWithError("collect failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CollectFreshPostgres)
    ->Args({100000, 8})
    ->ArgNames({"files", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reruns into the local PostgreSQL server.
void BM_CollectRerunPostgres(benchmark::State& state) {
  state.counters["threads"] = 8;
  ktq_bench::BenchServer& server = ktq_bench::BenchServer::the();
  if (!server.started()) {
    state.SkipWithError("no PostgreSQL server (tests/ktq/pg_instance.sh failed)");
    return;
  }
  std::string error;
  std::unique_ptr<ktq::PgConnection> admin =
      ktq::PgConnection::connect("host=" + server.folder() + " user=ktq dbname=postgres", error);
  if (!admin) {
    state.SkipWithError(error.c_str());
    return;
  }
  collect_reruns(state, "host=" + server.folder() + " user=ktq dbname=bench_rerun", [&] {
    admin->execute("DROP DATABASE IF EXISTS bench_rerun", error);
    admin->execute("CREATE DATABASE bench_rerun", error);
  });
}
BENCHMARK(BM_CollectRerunPostgres)
    ->ArgsProduct({{100000}, {0, 1000}})
    ->ArgNames({"files", "changed"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The rows and findings that collect stores for the benchmark's records, as
// COPY text: collected once into a database of their own and copied out.
struct StoredRows {
  std::string records, findings;
  std::string error;  // why they could not be had, if so
};

const StoredRows& stored_rows_of(size_t count) {
  static std::map<size_t, StoredRows> made;
  auto found = made.find(count);
  if (found != made.end()) return found->second;
  StoredRows& rows = made[count];
  ktq_bench::BenchServer& server = ktq_bench::BenchServer::the();
  std::unique_ptr<ktq::PgConnection> admin = ktq::PgConnection::connect(
      "host=" + server.folder() + " user=ktq dbname=postgres", rows.error);
  if (!admin || !admin->execute("DROP DATABASE IF EXISTS stored_rows", rows.error) ||
      !admin->execute("CREATE DATABASE stored_rows", rows.error))
    return rows;
  DiscardBuffer discard;
  std::ostream out(&discard);
  ktq::CollectOptions options;
  options.threads = 8;
  options.quiet = true;
  options.database = "host=" + server.folder() + " user=ktq dbname=stored_rows";
  ktq::InputOptions walked;
  walked.paths = {RecordFolder::of(count).folder().string()};
  std::istringstream no_list;
  ktq::InputWalk walk(walked, no_list);
  if (ktq::collect_records(walk, options, out, out) != 0) {
    rows.error = "collect failed";
    return rows;
  }
  std::unique_ptr<ktq::PgConnection> source =
      ktq::PgConnection::connect(options.database, rows.error);
  if (!source || !source->copy_out("COPY ktq.records TO STDOUT", rows.records, rows.error) ||
      !source->copy_out("COPY ktq.findings TO STDOUT", rows.findings, rows.error))
    rows.records.clear();
  source.reset();
  admin->execute("DROP DATABASE stored_rows", rows.error);
  return rows;
}

// What the server's bare floors start from: one connection, nothing
// checked; the rows collect stores for state.range(0) records; and a
// connection to the server's postgres database. Nothing, with the row
// skipped, when one of them cannot be had.
std::unique_ptr<ktq::PgConnection> start_bare_floor(benchmark::State& state,
                                                    const StoredRows*& rows) {
  state.counters["threads"] = 1;
  ktq_bench::BenchServer& server = ktq_bench::BenchServer::the();
  if (!server.started()) {
    state.SkipWithError("no PostgreSQL server (tests/ktq/pg_instance.sh failed)");
    return nullptr;
  }
  rows = &stored_rows_of(static_cast<size_t>(state.range(0)));
  if (rows->records.empty()) {
    state.SkipWithError(("cannot have the stored rows: " + rows->error).c_str());
    return nullptr;
  }
  std::string error;
  std::unique_ptr<ktq::PgConnection> admin =
      ktq::PgConnection::connect("host=" + server.folder() + " user=ktq dbname=postgres", error);
  if (!admin) state.SkipWithError(error.c_str());
  return admin;
}

// Makes `name` on the bench server anew, holding ktq's schema and indexes
// and nothing else; its target, or empty with `error` set.
std::string make_bare_database(ktq::PgConnection& admin, const std::string& name,
                               std::string& error) {
  const std::string target =
      "host=" + ktq_bench::BenchServer::the().folder() + " user=ktq dbname=" + name;
  if (!admin.execute("DROP DATABASE IF EXISTS " + name, error) ||
      !admin.execute("CREATE DATABASE " + name, error))
    return std::string();
  std::unique_ptr<ktq::PgConnection> maker = ktq::PgConnection::connect(target, error);
  if (!maker || !maker->execute(std::string("CREATE SCHEMA ktq; ") + ktq::kPostgresSchema, error))
    return std::string();
  return target;
}

// The stored rows and findings copied into ktq's tables, one COPY each, as
// psql's \copy sends them.
bool copy_stored_rows(ktq::PgConnection& connection, const StoredRows& rows, std::string& error) {
  return connection.copy_in("COPY ktq.records FROM STDIN", rows.records, error) &&
         connection.copy_in("COPY ktq.findings FROM STDIN", rows.findings, error);
}

// The floor under that load: the same rows and findings, as collect stores
// them, copied (COPY FROM STDIN, as psql's \copy sends them, each its own
// transaction) into a fresh database that holds ktq's schema and indexes
// already. Connecting is part of it, as it is of a collect.
void BM_PostgresBareCopy(benchmark::State& state) {
  const StoredRows* stored = nullptr;
  std::unique_ptr<ktq::PgConnection> admin = start_bare_floor(state, stored);
  if (!admin) return;
  const StoredRows& rows = *stored;
  std::string error;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = make_bare_database(*admin, "bare", error);
    if (target.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.ResumeTiming();
    std::unique_ptr<ktq::PgConnection> connection = ktq::PgConnection::connect(target, error);
    if (!connection || !copy_stored_rows(*connection, rows, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostgresBareCopy)
    ->Arg(100000)
    ->ArgName("files")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor under an unchanged rerun into the server: the same rows, as
// collect stores them, in ktq's schema, and one UPDATE that gives every row
// the last_seen and run_mark a rerun gives it, committed; what a rerun
// cannot spare as long as each row found is rewritten. The rows are copied
// in once, untimed.
void BM_PostgresBareRowUpdate(benchmark::State& state) {
  const StoredRows* stored = nullptr;
  std::unique_ptr<ktq::PgConnection> admin = start_bare_floor(state, stored);
  if (!admin) return;
  const StoredRows& rows = *stored;
  std::string error;
  const std::string target = make_bare_database(*admin, "bare_update", error);
  std::unique_ptr<ktq::PgConnection> connection;
  if (!target.empty()) connection = ktq::PgConnection::connect(target, error);
  if (!connection || !copy_stored_rows(*connection, rows, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  int64_t mark = 0;
  for (auto _ : state) {
    ++mark;
    if (!connection->execute("UPDATE ktq.records SET last_seen = greatest(now(), first_seen), "
                             "run_mark = " +
                                 std::to_string(mark),
                             error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostgresBareRowUpdate)
    ->Arg(100000)
    ->ArgName("files")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Records of exactly kMaxRecordSize bytes, each built to cost the most of
// one part of the check: a finding per byte, a finding per element, an
// element per byte that the XML parser would hold open, one tag of 64 MiB,
// and a payload whose every byte is escaped sixfold in text output.
enum HostileKind {
  kLessThans,
  kLessThansThenElements,
  kNesting,
  kElements,
  kHugeTag,
  kEscapedPayload
};

// A body of whole `unit`s filling a record up to kMaxRecordSize.
std::string filled_body(const std::string& prefix, const std::string& unit) {
  size_t room = ktq::kMaxRecordSize - ktq_test::wrap_body("").size();
  std::string body = prefix;
  body.reserve(room);
  while (body.size() + unit.size() <= room) body += unit;
  body.append(room - body.size(), 'x');
  return body;
}

std::string hostile_record(int kind) {
  size_t half = (ktq::kMaxRecordSize - ktq_test::wrap_body("").size()) / 2;
  switch (kind) {
    case kLessThans:
      return ktq_test::wrap_body(filled_body("", "<"));
    case kLessThansThenElements:
      return ktq_test::wrap_body(filled_body(std::string(half, '<'), "<a>"));
    case kNesting:
      return ktq_test::wrap_body(filled_body("", "<a>"));
    case kElements:
      return ktq_test::wrap_body(filled_body("", "<a>x</a>"));
    case kHugeTag: {
      std::string record = ktq_test::wrap_body("");
      std::string tag =
          "<Version v=\"" + std::string(ktq::kMaxRecordSize - record.size() - 14, 'v') + "\">";
      return ktq_test::wrap_body(tag);
    }
    default: {
      ktq_test::RecordPieces pieces;
      pieces.payload =
          std::string((ktq::kMaxRecordSize - ktq_test::build_record(pieces).size()) / 2, '\x01');
      return ktq_test::build_record(pieces);
    }
  }
}

const char* const kHostileNames[] = {
    "less_thans", "less_thans_then_elements", "nesting", "elements", "huge_tag", "escaped_payload"};

void BM_InspectHostileRecord(benchmark::State& state) {
  std::string record = hostile_record(static_cast<int>(state.range(0)));
  state.SetLabel(kHostileNames[state.range(0)]);
  size_t findings = 0;
  for (auto _ : state) {
    ktq::RecordReport report = ktq::inspect_record(record);
    findings = report.findings.size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["findings"] = static_cast<double>(findings);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record.size()));
}
BENCHMARK(BM_InspectHostileRecord)
    ->DenseRange(kLessThans, kEscapedPayload)
    ->ArgName("kind")
    ->Unit(benchmark::kMillisecond);

// The hostile records as files, made once and removed at exit.
class HostileFiles {
 public:
  ~HostileFiles() {
    for (const auto& [kind, file] : files_) fs::remove(file);
  }
  const fs::path& of(int kind) {
    fs::path& file = files_[kind];
    if (file.empty()) {
      file = fs::temp_directory_path() /
             ("ktq-bench-" + std::to_string(getpid()) + "-" + kHostileNames[kind] + ".KTQ");
      std::ofstream(file, std::ios::binary) << hostile_record(kind);
    }
    return file;
  }

 private:
  std::map<int, fs::path> files_;
};

// Runs a command and prints its wall time in seconds, its peak resident set
// in KiB and its exit status. A child's peak as wait4 reports it is at least
// the peak of the process that started it, since the kernel carries a
// process's high-water mark over into what it executes; this runs as a
// fresh, small process so that the figure is the command's own.
int measure_command(char** command) {
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(command[0], command);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%.6f %ld %d\n", seconds, usage.ru_maxrss,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}

struct Measured {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

// One run of `ktq ARGS`, measured by this program started afresh.
std::optional<Measured> measure_ktq(const std::vector<std::string>& ktq_args,
                                    const fs::path& report) {
  std::vector<std::string> args = {"/proc/self/exe", "--measure", KTQ_PATH};
  args.insert(args.end(), ktq_args.begin(), ktq_args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  Measured measured;
  std::ifstream in(report);
  if (!(in >> measured.seconds >> measured.peak_kib >> measured.status)) return std::nullopt;
  return measured;
}

// `ktq inspect FILE` (text output, --jobs at its default) and `ktq collect`
// over one hostile record, each run a process of its own: wall time per run
// and the largest peak resident set of the runs.
void BM_KtqOnHostileRecord(benchmark::State& state) {
  static HostileFiles files;
  const fs::path& file = files.of(static_cast<int>(state.range(0)));
  bool collect = state.range(1) != 0;
  fs::path database = file.string() + ".db", report = file.string() + ".measured";
  state.SetLabel(std::string(kHostileNames[state.range(0)]) + (collect ? " collect" : " inspect"));
  long peak_kib = 0;
  for (auto _ : state) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database.string() + suffix);
    std::vector<std::string> args = {"inspect", file.string()};
    if (collect) args = {"collect", "--quiet", database.string(), file.string()};
    std::optional<Measured> run = measure_ktq(args, report);
    if (!run || (run->status != 0 && run->status != 1)) {
      state.SkipWithError("ktq did not run to a verdict on the record");
      break;
    }
    state.SetIterationTime(run->seconds);
    peak_kib = std::max(peak_kib, run->peak_kib);
  }
  for (const char* suffix : {"", "-wal", "-shm", ".measured"})
    fs::remove(database.string() + suffix);
  fs::remove(report);
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
}
BENCHMARK(BM_KtqOnHostileRecord)
    ->ArgsProduct({benchmark::CreateDenseRange(kLessThans, kEscapedPayload, 1), {0, 1}})
    ->ArgNames({"kind", "collect"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Records of kMaxRecordSize bytes whose ID fills them, `count` names of one
// file (hard links, so that the disk and the page cache hold it once), made
// once per count and removed at exit.
class LargeRecordLinks {
 public:
  explicit LargeRecordLinks(size_t count) {
    std::string pattern = (fs::temp_directory_path() / "ktq-bench-large-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    ktq_test::RecordPieces pieces;
    size_t room = ktq::kMaxRecordSize - ktq_test::build_record(pieces).size() + pieces.id.size() -
                  std::string("<ID></ID>").size();
    pieces.id = "<ID>" + std::string(room, 'i') + "</ID>";
    fs::path first = folder_ / "0.KTQ";
    std::ofstream(first, std::ios::binary) << ktq_test::build_record(pieces);
    for (size_t n = 1; n < count; ++n)
      fs::create_hard_link(first, folder_ / (std::to_string(n) + ".KTQ"));
  }
  ~LargeRecordLinks() {
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  const fs::path& folder() const { return folder_; }

  static const LargeRecordLinks& of(size_t count) {
    static std::map<size_t, std::unique_ptr<LargeRecordLinks>> made;
    auto& links = made[count];
    if (!links) links = std::make_unique<LargeRecordLinks>(count);
    return *links;
  }

 private:
  fs::path folder_;
};

// One run of a row that measures whole ktq runs: the iteration's time, and
// the largest peak so far in `peak_kib`; false, with the row failed, when
// the run did not succeed.
bool time_ktq_run(benchmark::State& state, const std::vector<std::string>& args,
                  const fs::path& report, long& peak_kib, const char* failure) {
  std::optional<Measured> run = measure_ktq(args, report);
  if (!run || run->status != 0) {
    state.SkipWithError(failure);
    return false;
  }
  state.SetIterationTime(run->seconds);
  peak_kib = std::max(peak_kib, run->peak_kib);
  return true;
}

// A SQLite database file with its log and index, gone.
void remove_sqlite_files(const fs::path& database) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database.string() + suffix);
}

// `ktq collect` of many 64 MiB records into a fresh SQLite file (store 0)
// or a fresh database on the scratch server (store 1), --jobs at its default
// (jobs 0) or as given, each run a process of its own: its wall time and
// the largest peak resident set of the runs.
void BM_KtqCollectLargeRecords(benchmark::State& state) {
  auto count = static_cast<size_t>(state.range(0));
  bool postgres = state.range(1) != 0;
  const LargeRecordLinks& links = LargeRecordLinks::of(count);
  state.counters["jobs"] = static_cast<double>(threads_of(state.range(2)));
  state.SetLabel(postgres ? "postgres" : "sqlite");
  fs::path database = links.folder().string() + ".db",
           report = links.folder().string() + ".measured";
  std::unique_ptr<ktq::PgConnection> admin;
  std::string target = database.string(), error;
  if (postgres) {
    ktq_bench::BenchServer& server = ktq_bench::BenchServer::the();
    if (server.started())
      admin = ktq::PgConnection::connect("host=" + server.folder() + " user=ktq dbname=postgres",
                                         error);
    if (!admin) {
      state.SkipWithError("no PostgreSQL server (tests/ktq/pg_instance.sh failed)");
      return;
    }
    target = "host=" + server.folder() + " user=ktq dbname=large";
  }
  long peak_kib = 0;
  for (auto _ : state) {
    remove_sqlite_files(database);
    if (admin && !(admin->execute("DROP DATABASE IF EXISTS large", error) &&
                   admin->execute("CREATE DATABASE large", error))) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::vector<std::string> args = {"collect", "--quiet", target, links.folder().string()};
    if (state.range(2) != 0)
      args.insert(args.begin() + 1, {"--jobs", std::to_string(state.range(2))});
    if (!time_ktq_run(state, args, report, peak_kib, "ktq collect did not store the records"))
      break;
  }
  remove_sqlite_files(database);
  fs::remove(report);
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
}
BENCHMARK(BM_KtqCollectLargeRecords)
    ->ArgsProduct({{40, 1000}, {0, 1}, {0, 32}})
    ->ArgNames({"records", "store", "jobs"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// 4,000,000 record files in 40,000 folders of 100, as four parts of
// 1,000,000 (part-N/machine-NNNNN/NN.KTQ): hard links to 100 distinct
// records, so that the disk and the page cache hold only those. Made once
// beside the benchmark in the build folder and kept for later runs; a
// marker is written once it is whole.
class LinkedFleet {
 public:
  static constexpr size_t kParts = 4;
  static constexpr size_t kFoldersPerPart = 10000;
  static constexpr size_t kPerFolder = 100;

  LinkedFleet() : root_(fs::read_symlink("/proc/self/exe").parent_path() / "ktq-linked-fleet") {
    fs::path whole = root_ / "whole";
    if (fs::exists(whole)) return;
    fs::remove_all(root_);
    fs::create_directories(root_ / "records");
    ktq_test::RecordPieces pieces;
    for (size_t n = 0; n < kPerFolder; ++n) {
      pieces.payload = "survey answer " + std::to_string(n);
      std::ofstream(root_ / "records" / (std::to_string(n) + ".KTQ"), std::ios::binary)
          << ktq_test::build_record(pieces);
    }
    std::vector<std::thread> makers;
    std::atomic<bool> failed{false};
    for (size_t part = 0; part < kParts; ++part) {
      makers.emplace_back([this, part, &failed] {
        std::error_code error;
        for (size_t folder = 0; folder < kFoldersPerPart && !error; ++folder) {
          std::string number = std::to_string(folder);
          fs::path machine = root_ / ("part-" + std::to_string(part)) /
                             ("machine-" + std::string(5 - number.size(), '0') + number);
          fs::create_directories(machine, error);
          for (size_t n = 0; n < kPerFolder && !error; ++n) {
            std::string name = std::to_string(n) + ".KTQ";
            fs::create_hard_link(root_ / "records" / name, machine / name, error);
          }
        }
        if (error) failed = true;
      });
    }
    for (std::thread& maker : makers) maker.join();
    if (failed) return;
    ::sync();
    std::ofstream(whole) << "complete\n";
  }
  bool made() const { return fs::exists(root_ / "whole"); }
  // The parts that hold `records` of them.
  std::vector<std::string> paths(size_t records) const {
    std::vector<std::string> paths;
    for (size_t part = 0; part * kFoldersPerPart * kPerFolder < records && part < kParts; ++part)
      paths.push_back((root_ / ("part-" + std::to_string(part))).string());
    return paths;
  }
  const fs::path& root() const { return root_; }

  static const LinkedFleet& the() {
    static LinkedFleet fleet;
    return fleet;
  }

 private:
  fs::path root_;
};

// Peak memory of whole ktq runs over 1,000,000 and 4,000,000 record files in
// folders of 100: `ktq inspect` (text output; kind 0), `ktq collect` into a
// fresh SQLite file (kind 1) and the same with --prune (kind 2), --jobs at
// its default, each run a process of its own.
void BM_KtqPeakMemory(benchmark::State& state) {
  auto records = static_cast<size_t>(state.range(0));
  int kind = static_cast<int>(state.range(1));
  const LinkedFleet& fleet = LinkedFleet::the();
  if (!fleet.made()) {
    state.SkipWithError("the fleet of linked records could not be made");
    return;
  }
  const char* const kinds[] = {"inspect", "collect", "collect --prune"};
  state.SetLabel(kinds[kind]);
  fs::path database = fleet.root() / "peak.db", report = fleet.root() / "peak.measured";
  long peak_kib = 0;
  for (auto _ : state) {
    remove_sqlite_files(database);
    std::vector<std::string> args = {"inspect", "--quiet"};
    if (kind != 0) args = {"collect", "--quiet", database.string()};
    if (kind == 2) args.push_back("--prune");
    for (const std::string& path : fleet.paths(records)) args.push_back(path);
    if (!time_ktq_run(state, args, report, peak_kib, "ktq did not check or store every record"))
      break;
  }
  remove_sqlite_files(database);
  fs::remove(report);
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
}
BENCHMARK(BM_KtqPeakMemory)
    ->ArgsProduct({{1000000, 4000000}, {0, 1, 2}})
    ->ArgNames({"records", "kind"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

// "ktq_reader_bench --measure COMMAND..." is the measuring helper above;
// "ktq_reader_bench --make-report-database DB SITES SCRATCH" fills DB as the
// report rows' databases are filled (SITES 10000 or 1), so that two builds'
// pages can be compared over one database.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--measure") return measure_command(argv + 2);
  if (argc == 5 && std::string(argv[1]) == "--make-report-database") {
    std::string error;
    if (ktq_bench::make_report_database(argv[2], std::string(argv[3]) != "1", argv[4], error))
      return 0;
    std::fprintf(stderr, "ktq_reader_bench: %s\n", error.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
