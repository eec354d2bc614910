// How fast ktq checks records: one record in memory by payload size, whole
// inspect runs over 100,000 record files on 1 to all threads, and a collect
// of them into a fresh database.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "collect_command.h"
#include "check_command.h"
#include "ordered_work.h"
#include "record_builder.h"
#include "record_reader.h"

namespace {

namespace fs = std::filesystem;

// Swallows the output, so that formatting is measured but not the terminal.
class DiscardBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::string record_of_size(size_t payload_size, const char* cipher) {
  ktq_test::RecordPieces pieces;
  pieces.cipher = cipher;
  pieces.payload = std::string(payload_size, 'a');
  return ktq_test::build_record(pieces);
}

void BM_InspectRecord(benchmark::State& state) {
  std::string record = record_of_size(static_cast<size_t>(state.range(0)), state.range(1) ? "R" : "X");
  for (auto _ : state) {
    ktq::RecordReport report = ktq::inspect_record(record);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record.size()));
}
BENCHMARK(BM_InspectRecord)->ArgsProduct({{0, 64, 1024, 65536}, {1, 0}})->ArgNames({"payload", "rc4"});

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

// A folder of `count` distinct records with 64-byte survey texts, made once
// per count and shared by every benchmark that asks for it.
class RecordFolder {
 public:
  explicit RecordFolder(size_t count) {
    std::string pattern = (fs::temp_directory_path() / "ktq-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    ktq_test::RecordPieces pieces;
    for (size_t n = 0; n < count; ++n) {
      std::string number = std::to_string(n);
      pieces.payload = "survey answer " + std::string(50 - number.size(), '.') + number;
      ktq::RecordInput input;
      input.path = (folder_ / (number + ".KTQ")).string();
      std::ofstream(input.path, std::ios::binary) << ktq_test::build_record(pieces);
      inputs_.files.push_back(std::move(input));
    }
  }
  ~RecordFolder() {
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  const fs::path& folder() const { return folder_; }
  const ktq::RecordInputs& inputs() const { return inputs_; }

  static const RecordFolder& of(size_t count) {
    static std::map<size_t, std::unique_ptr<RecordFolder>> folders;
    auto& folder = folders[count];
    if (!folder) folder = std::make_unique<RecordFolder>(count);
    return *folder;
  }

 private:
  fs::path folder_;
  ktq::RecordInputs inputs_;
};

unsigned threads_of(int64_t arg) { return arg == 0 ? ktq::default_thread_count() : static_cast<unsigned>(arg); }

// Whole inspect runs over files as JSON Lines: threads 0 stands for one per core.
void BM_InspectFiles(benchmark::State& state) {
  const RecordFolder& folder = RecordFolder::of(static_cast<size_t>(state.range(0)));
  if (folder.inputs().files.size() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("cannot make the record files");
    return;
  }
  DiscardBuffer discard;
  std::ostream out(&discard);
  ktq::InspectOptions options;
  options.format = ktq::OutputFormat::kJson;
  options.threads = threads_of(state.range(1));
  options.quiet = true;
  for (auto _ : state) {
    int status = ktq::inspect_inputs(folder.inputs(), options, out, out);
    if (status != 0) state.SkipWithError("a record did not check out");
  }
  state.counters["threads"] = options.threads;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InspectFiles)
    ->ArgsProduct({{100000}, {1, 2, 4, 8, 0}})
    ->ArgNames({"files", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Loads every record into a fresh database, all cores checking.
void BM_CollectFresh(benchmark::State& state) {
  const RecordFolder& folder = RecordFolder::of(static_cast<size_t>(state.range(0)));
  DiscardBuffer discard;
  std::ostream out(&discard);
  ktq::CollectOptions options;
  options.database = (folder.folder().parent_path() / (folder.folder().filename().string() + ".db")).string();
  options.threads = ktq::default_thread_count();
  options.quiet = true;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(options.database + suffix);
    state.ResumeTiming();
    if (ktq::collect_records(folder.inputs(), options, out, out) != 0) state.SkipWithError("collect failed");
  }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(options.database + suffix);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CollectFresh)->Arg(100000)->ArgName("files")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
