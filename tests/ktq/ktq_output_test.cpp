// How ktq ends a run whose output could not be written, or that was given
// nothing to do: never with a success it did not have.
#include <gtest/gtest.h>

#include <filesystem>

#include "ktq_runner.h"
#include "record_builder.h"

namespace {

namespace fs = std::filesystem;
using ktq_test::KtqTest;
using ktq_test::Outcome;
using ktq_test::write_file;

TEST_F(KtqTest, OutputToAFullDiskFailsWithStatus3) {
  fs::create_directories(root_ / "records");
  for (int n = 0; n < 50; ++n) {
    write_file(root_ / "records" / ("r" + std::to_string(n) + ".KTQ"), ktq_test::build_record({}));
  }
  std::string records = (root_ / "records").string();
  const std::vector<std::vector<std::string>> commands = {
      {"inspect", records},
      {"inspect", "--json", records},
      {"inspect", "--csv", records},
      {"inspect", "--summary-only", records},
      {"collect", (root_ / "fleet.db").string(), records},
      {"settings", "show"},
      {"--help"},
      {"inspect", "--help"},
      {"--version"},
  };
  for (const std::vector<std::string>& args : commands) {
    Outcome run = run_ktq_writing_to(args, "/dev/full");
    std::string shown = args[0] + " " + args.back();
    EXPECT_EQ(run.status, 3) << shown << "\n" << run.err;
    EXPECT_NE(run.err.find("ktq: cannot write to standard output: No space left on device"),
              std::string::npos)
        << shown << "\n"
        << run.err;
  }
}

TEST_F(KtqTest, OutputThatFitsStillSucceeds) {
  write_file(root_ / "one.KTQ", ktq_test::build_record({}));
  Outcome run = run_ktq_writing_to({"inspect", (root_ / "one.KTQ").string()}, "/dev/null");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

}  // namespace
