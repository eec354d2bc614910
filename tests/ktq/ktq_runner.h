// Runs the built ktq as a subprocess under a scratch ZENTOR_ROOT, for the
// command-line tests.
#ifndef KTQ_TEST_KTQ_RUNNER_H
#define KTQ_TEST_KTQ_RUNNER_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ktq_test {

struct Outcome {
  int status = -1;  // exit status, -1 when killed by a signal
  std::string out;
  std::string err;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::vector<std::string> lines_of(const std::string& text);

// Removes a tree of any depth: std::filesystem gives up past PATH_MAX. Each
// folder's subfolders are moved up beside the top before it is removed.
void remove_tree(const std::filesystem::path& top);

class KtqTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // ktq with the given arguments and, when given, that standard input.
  Outcome run_ktq(const std::vector<std::string>& args,
                  const std::optional<std::string>& input = std::nullopt);
  // As run_ktq, started by a wrapper program (`faketime TIME`, say) that
  // runs ktq with its arguments.
  Outcome run_ktq_under(const std::vector<std::string>& wrapper,
                        const std::vector<std::string>& args,
                        const std::optional<std::string>& input = std::nullopt);
  // As run_ktq, with standard output written to `out_path` (e.g. /dev/full);
  // `out` stays empty.
  Outcome run_ktq_writing_to(const std::vector<std::string>& args,
                             const std::filesystem::path& out_path);
  // As run_ktq, with standard error on a terminal (a pseudo-terminal whose
  // output lands in `err`) and standard input read from `in`.
  Outcome run_ktq_on_terminal(const std::vector<std::string>& args,
                              const std::filesystem::path& in = "/dev/null");
  // Starts ktq without waiting, with standard input and output on the given
  // paths (FIFOs, say) and standard error in the file `err`.
  pid_t start_ktq_on(const std::vector<std::string>& args, const std::filesystem::path& in,
                     const std::filesystem::path& out, const std::filesystem::path& err);
  // Starts ktq without waiting; its output goes nowhere.
  pid_t start_ktq(const std::vector<std::string>& args);
  // Starts ktq without waiting, its output into the given files (one pair
  // per run, for runs at once); finish_ktq waits for it and reads them.
  pid_t start_ktq_writing(const std::vector<std::string>& args, const std::filesystem::path& out,
                          const std::filesystem::path& err);
  Outcome finish_ktq(pid_t pid, const std::filesystem::path& out, const std::filesystem::path& err);
  // As run_ktq, as the user nobody when the tests run as root (who reads
  // and searches any folder whatever its mode). The scratch root is opened
  // to others for it.
  Outcome run_ktq_unprivileged(const std::vector<std::string>& args);

  std::filesystem::path setting(const std::string& name) const;

  std::filesystem::path root_;
};

}  // namespace ktq_test

#endif
