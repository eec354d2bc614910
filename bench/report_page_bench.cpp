// `ktq report` over about a million records on SQLite and on PostgreSQL,
// with 10,000 sites and with one: the whole page (every query, the page
// drawn, nothing written), and beside it the floor, one full scan of the
// records table, over the same database in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>

#include "bench_server.h"
#include "discard_buffer.h"
#include "open_store.h"
#include "pg_connection.h"
#include "report_command.h"
#include "report_database.h"
#include "report_store.h"

namespace {

namespace fs = std::filesystem;

using ktq_bench::DiscardBuffer;

// One database per store and shape, made on first use and removed at exit.
class ReportDatabase {
 public:
  ReportDatabase(bool postgres, bool many_sites) {
    std::string pattern = (fs::temp_directory_path() / "ktq-bench-report-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = "cannot make a scratch folder";
      return;
    }
    scratch_ = pattern;
    target_ = (scratch_ / "report.db").string();
    if (postgres) {
      ktq_bench::BenchServer& server = ktq_bench::BenchServer::the();
      if (!server.started()) {
        error_ = "no PostgreSQL server (tests/ktq/pg_instance.sh failed)";
        return;
      }
      admin_ = ktq::PgConnection::connect("host=" + server.folder() + " user=ktq dbname=postgres",
                                          error_);
      name_ = many_sites ? "report_sites" : "report_one";
      if (!admin_ || !admin_->execute("DROP DATABASE IF EXISTS " + name_, error_) ||
          !admin_->execute("CREATE DATABASE " + name_, error_))
        return;
      target_ = "host=" + server.folder() + " user=ktq dbname=" + name_;
    }
    made_ = ktq_bench::make_report_database(target_, many_sites, scratch_, error_);
  }
  ~ReportDatabase() {
    std::string ignored;
    if (admin_) admin_->execute("DROP DATABASE IF EXISTS " + name_, ignored);
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }
  ReportDatabase(const ReportDatabase&) = delete;
  ReportDatabase& operator=(const ReportDatabase&) = delete;

  bool made() const { return made_; }
  const std::string& error() const { return error_; }
  const std::string& target() const { return target_; }

  static const ReportDatabase& of(bool postgres, bool many_sites) {
    static std::map<std::pair<bool, bool>, std::unique_ptr<ReportDatabase>> made;
    auto& database = made[{postgres, many_sites}];
    if (!database) database = std::make_unique<ReportDatabase>(postgres, many_sites);
    return *database;
  }

 private:
  fs::path scratch_;
  std::string target_, name_, error_;
  std::unique_ptr<ktq::PgConnection> admin_;
  bool made_ = false;
};

const ReportDatabase* database_of(benchmark::State& state) {
  state.SetLabel(state.range(0) != 0 ? "postgres" : "sqlite");
  const ReportDatabase& database = ReportDatabase::of(state.range(0) != 0, state.range(1) > 1);
  if (database.made()) return &database;
  state.SkipWithError(database.error().c_str());
  return nullptr;
}

// The whole `ktq report DB -o -`, its page swallowed.
void BM_ReportPage(benchmark::State& state) {
  const ReportDatabase* database = database_of(state);
  if (database == nullptr) return;
  DiscardBuffer discard;
  std::ostream out(&discard);
  ktq::ReportOptions options;
  options.database = database->target();
  options.output = "-";
  for (auto _ : state) {
    if (ktq::run_report(options, out, out) != 0) state.SkipWithError("the report failed");
  }
}

// What any report of every record must at least do: read the records table
// once, as the report reads it.
void BM_RecordsScanFloor(benchmark::State& state) {
  const ReportDatabase* database = database_of(state);
  if (database == nullptr) return;
  std::string error;
  std::unique_ptr<ktq::ReportStore> store = ktq::open_report_store(database->target(), error);
  if (!store) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string scan =
      std::string("SELECT count(*), sum(size), min(mtime_ns), max(mtime_ns) FROM ") +
      (state.range(0) != 0 ? "ktq.records" : "records");
  for (auto _ : state) {
    std::vector<ktq::Row> rows;
    if (!store->query(scan, {}, rows, error) || rows.size() != 1) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}

BENCHMARK(BM_ReportPage)
    ->ArgsProduct({{0, 1}, {10000, 1}})
    ->ArgNames({"store", "sites"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RecordsScanFloor)
    ->ArgsProduct({{0, 1}, {10000, 1}})
    ->ArgNames({"store", "sites"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
