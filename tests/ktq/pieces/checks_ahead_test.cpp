// Checking ahead: the files of a large folder are offered while it is still
// listed, checked out of turn, and their results still come out in name
// order, each file checked once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check_command.h"
#include "checks_ahead.h"
#include "record_inputs.h"

namespace {

namespace fs = std::filesystem;

// One folder of `count` empty .KTQ files, made in an order other than their
// names', with names that share their first eight bytes or differ only in
// letter case; removed at the end.
class LargeFolder {
 public:
  explicit LargeFolder(int count)
      : root_(fs::temp_directory_path() / ("ktq-checks-ahead-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "big");
    std::vector<std::string> names;
    const char* prefixes[] = {"machine-record-", "MACHINE-record-", "a", "machine-recorD-"};
    for (int n = 0; n < count; ++n)
      names.push_back(prefixes[n % 4] + std::to_string(n * 7919 % 100003) + ".KTQ");
    std::shuffle(names.begin(), names.end(), std::mt19937(7));
    for (const std::string& name : names) std::ofstream(root_ / "big" / name);
    std::ofstream(root_ / "big" / "notes.txt");
    fs::create_directories(root_ / "big" / "sub");
    std::ofstream(root_ / "big" / "sub" / "last.KTQ");
  }
  ~LargeFolder() { fs::remove_all(root_); }
  std::string path() const { return (root_ / "big").string(); }

 private:
  fs::path root_;
};

// Takes every file offered, and notes what it was offered and when.
class NotedOffers : public ktq::AheadOffers {
 public:
  explicit NotedOffers(const ktq::RecordInputs& inputs) : inputs_(inputs) {}
  size_t offer(std::vector<ktq::AheadFile>& files) override {
    for (const ktq::AheadFile& file : files) {
      offered[file.ahead] = file.name;
      inputs_when_offered = std::max(inputs_when_offered, inputs_.files.size());
    }
    return files.size();
  }
  void withdraw() override { ++withdrawals; }

  std::map<size_t, std::string> offered;  // by the number offered under
  size_t inputs_when_offered = 0;         // the most inputs added at an offer
  int withdrawals = 0;

 private:
  const ktq::RecordInputs& inputs_;
};

TEST(ChecksAheadTest, AWalkOffersALargeFolderWhileItListsItAndAddsItInNameOrder) {
  const int count = 10000;  // more than one step lists
  LargeFolder folder(count);
  ktq::InputOptions options;
  options.paths = {folder.path()};
  std::istringstream no_list;
  ktq::InputWalk walk(options, no_list);
  NotedOffers offers(walk.inputs());
  walk.offer_ahead(&offers);
  std::vector<ktq::RecordInput> added;
  while (walk.step()) {
    auto& files = walk.inputs().files;
    for (size_t n = added.size(); n < files.size(); ++n) added.push_back(files[n]);
  }
  ASSERT_EQ(added.size(), static_cast<size_t>(count) + 1);
  // Offered before any of them was added, and taken back once.
  EXPECT_EQ(offers.inputs_when_offered, 0u);
  EXPECT_EQ(offers.withdrawals, 1);
  EXPECT_GT(offers.offered.size(), 0u);
  std::vector<std::string> names;
  size_t ahead = 0;
  for (size_t n = 0; n + 1 < added.size(); ++n) {
    const ktq::RecordInput& input = added[n];
    std::string name = input.path.substr(input.name_at);
    names.push_back(name);
    if (input.ahead == ktq::kNotAhead) continue;
    // Each offered file carries the number it was offered under.
    ASSERT_EQ(offers.offered.count(input.ahead), 1u) << name;
    EXPECT_EQ(offers.offered[input.ahead], name);
    ++ahead;
  }
  EXPECT_EQ(ahead, offers.offered.size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The subfolder is walked after the folder's own files, and offered
  // nothing, being listed in one step.
  EXPECT_EQ(added.back().path, folder.path() + "/sub/last.KTQ");
  EXPECT_EQ(added.back().ahead, ktq::kNotAhead);
}

ktq::AheadFile file_numbered(size_t ahead) {
  return ktq::AheadFile{std::make_shared<const std::string>("top"),
                        "r" + std::to_string(ahead) + ".KTQ", 0, ahead};
}

TEST(ChecksAheadTest, AFileIsCheckedAheadAtMostOnceAndClaimedOnce) {
  ktq::ChecksAhead<int> ahead(3);
  std::vector<ktq::AheadFile> files;
  for (size_t n = 0; n < 5; ++n) files.push_back(file_numbered(n));
  // Room for three only.
  EXPECT_EQ(ahead.offer(files), 3u);
  std::vector<ktq::AheadFile> taken;
  ahead.take(2, taken);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].ahead, 0u);
  EXPECT_EQ(taken[1].ahead, 1u);
  EXPECT_EQ(ktq::ahead_input(taken[1]).path, "top/r1.KTQ");
  // What was offered and not taken is taken back, and never checked ahead.
  ahead.withdraw();
  std::vector<ktq::AheadFile> none;
  ahead.take(2, none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ahead.claim(2), std::nullopt);
  // A claim waits for the file being checked; one that could not be
  // checked is claimed as nothing; each result goes once.
  std::thread checker([&ahead] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::pair<size_t, std::optional<int>>> results = {{0, 40}, {1, std::nullopt}};
    ahead.finish(results);
  });
  EXPECT_EQ(ahead.claim(0), std::optional<int>(40));
  checker.join();
  EXPECT_EQ(ahead.claim(1), std::nullopt);
  EXPECT_EQ(ahead.claim(0), std::nullopt);
}

// A whole inspect run over a large folder on several threads checks files
// ahead, yet writes exactly what one thread writes: every form, in name
// order.
TEST(ChecksAheadTest, AnInspectRunOverALargeFolderWritesWhatOneThreadWrites) {
  LargeFolder folder(10000);
  ktq::InputOptions inputs;
  inputs.paths = {folder.path()};
  std::istringstream no_list;
  ktq::RecordInputs kept = ktq::expand_inputs(inputs, no_list);
  ASSERT_EQ(kept.files.size(), 10001u);
  for (ktq::OutputFormat format :
       {ktq::OutputFormat::kText, ktq::OutputFormat::kJson, ktq::OutputFormat::kCsv}) {
    std::string written[2];
    for (unsigned threads : {1u, 4u}) {
      ktq::InputWalk walk(inputs, no_list);
      ktq::InspectOptions options;
      options.threads = threads;
      options.quiet = true;
      options.format = format;
      options.summary = true;
      std::ostringstream out, err;
      ktq::inspect_inputs(walk, options, out, err);
      EXPECT_EQ(err.str(), "");
      written[threads > 1] = out.str();
    }
    EXPECT_EQ(written[0], written[1]);
    if (format == ktq::OutputFormat::kCsv) {
      std::istringstream lines(written[1]);
      std::string line;
      std::getline(lines, line);  // the header
      for (size_t n = 0; n < kept.files.size(); ++n) {
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_EQ(line.substr(0, line.find(',')), kept.files[n].path) << n;
      }
    }
  }
}

}  // namespace
