// How fast ktq checks records: one record in memory by payload size, and
// whole runs of record files, whose rate per file must not fall as the run
// grows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "record_report.h"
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

// A folder of `count` distinct records, made once per count.
class RecordFolder {
 public:
  explicit RecordFolder(size_t count) {
    std::string pattern = (fs::temp_directory_path() / "ktq-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    ktq_test::RecordPieces pieces;
    for (size_t n = 0; n < count; ++n) {
      pieces.payload = "survey answer number " + std::to_string(n);
      files_.push_back((folder_ / (std::to_string(n) + ".KTQ")).string());
      std::ofstream(files_.back(), std::ios::binary) << ktq_test::build_record(pieces);
    }
  }
  ~RecordFolder() {
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  const std::vector<std::string>& files() const { return files_; }

 private:
  fs::path folder_;
  std::vector<std::string> files_;
};

void BM_InspectFiles(benchmark::State& state) {
  RecordFolder folder(static_cast<size_t>(state.range(0)));
  if (folder.files().size() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("cannot make the record files");
    return;
  }
  DiscardBuffer discard;
  std::ostream out(&discard);
  bool json = state.range(1) != 0;
  for (auto _ : state) {
    int status = ktq::inspect_files(folder.files(), json, out);
    if (status != 0) state.SkipWithError("a record did not check out");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InspectFiles)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"files", "json"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
