// A scratch PostgreSQL server for the benchmarks, made as the tests make
// theirs (tests/ktq/pg_instance.sh) but durable (fsync on), started on first
// use and stopped when the benchmark program ends.
#ifndef KTQ_BENCH_SERVER_H
#define KTQ_BENCH_SERVER_H

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ktq_bench {

class BenchServer {
 public:
  BenchServer() {
    namespace fs = std::filesystem;
    std::string pattern = "/tmp/ktq-bench-pg.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    top_ = pattern;
    fs::permissions(top_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    started_ = script("--durable") == 0;
  }
  ~BenchServer() {
    if (started_) script("--stop");
    if (!top_.empty()) std::filesystem::remove_all(top_);
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  bool started() const { return started_; }
  std::string folder() const { return (top_ / "server").string(); }

  static BenchServer& the() {
    static BenchServer server;
    return server;
  }

 private:
  int script(const char* mode) const {
    std::string command =
        "bash " KTQ_SOURCE_DIR "/tests/ktq/pg_instance.sh " + std::string(mode) + " " + folder();
    return std::system(command.c_str());
  }

  std::filesystem::path top_;
  bool started_ = false;
};

}  // namespace ktq_bench

#endif
