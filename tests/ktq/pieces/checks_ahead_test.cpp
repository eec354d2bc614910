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

// Takes every file offered, and notes what it was offered and when; at the
// end of a listing it says that those offered from `taken_back_from` on
// were taken back.
class NotedOffers : public ktq::AheadOffers {
 public:
  explicit NotedOffers(const ktq::RecordInputs& inputs, size_t taken_back_from = ktq::kNotAhead)
      : inputs_(inputs), taken_back_from_(taken_back_from) {}
  size_t offer(std::vector<ktq::AheadFile>& files) override {
    for (const ktq::AheadFile& file : files) {
      offered[file.ahead] = file.name;
      inputs_when_offered = std::max(inputs_when_offered, inputs_.files.size());
    }
    return files.size();
  }
  size_t withdraw() override {
    ++withdrawals;
    return taken_back_from_;
  }

  std::map<size_t, std::string> offered;  // by the number offered under
  size_t inputs_when_offered = 0;         // the most inputs added at an offer
  int withdrawals = 0;

 private:
  const ktq::RecordInputs& inputs_;
  size_t taken_back_from_;
};

// Every input a walk adds, stepped to its end.
std::vector<ktq::RecordInput> walk_all(ktq::InputWalk& walk) {
  std::vector<ktq::RecordInput> added;
  while (walk.step()) {
    auto& files = walk.inputs().files;
    for (size_t n = added.size(); n < files.size(); ++n) added.push_back(files[n]);
  }
  return added;
}

TEST(ChecksAheadTest, AWalkOffersALargeFolderWhileItListsItAndAddsItInNameOrder) {
  const int count = 10000;  // more than one step lists
  LargeFolder folder(count);
  ktq::InputOptions options;
  options.paths = {folder.path()};
  std::istringstream no_list;
  ktq::InputWalk walk(options, no_list);
  NotedOffers offers(walk.inputs());
  walk.offer_ahead(&offers);
  std::vector<ktq::RecordInput> added = walk_all(walk);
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

// A file taken back unchecked has no result to claim, so its input carries
// no number; nor does any file of a folder that a first read lists whole.
TEST(ChecksAheadTest, OnlyFilesTakenCarryTheNumberTheyWereOfferedUnder) {
  LargeFolder folder(10000);
  ktq::InputOptions options;
  options.paths = {folder.path()};
  std::istringstream no_list;
  ktq::InputWalk walk(options, no_list);
  const size_t taken_back_from = 1500;
  NotedOffers offers(walk.inputs(), taken_back_from);
  walk.offer_ahead(&offers);
  std::vector<ktq::RecordInput> added = walk_all(walk);
  ASSERT_EQ(added.size(), 10001u);
  ASSERT_GT(offers.offered.size(), taken_back_from);
  size_t carried = 0;
  for (const ktq::RecordInput& input : added) {
    if (input.ahead == ktq::kNotAhead) continue;
    EXPECT_LT(input.ahead, taken_back_from) << input.path;
    ++carried;
  }
  // The files offered before it are all there with their numbers.
  EXPECT_EQ(carried, static_cast<size_t>(std::count_if(
                         offers.offered.begin(), offers.offered.end(),
                         [&](const auto& offered) { return offered.first < taken_back_from; })));
}

TEST(ChecksAheadTest, AFolderThatOneReadListsIsOfferedNothing) {
  LargeFolder folder(300);
  ktq::InputOptions options;
  options.paths = {folder.path()};
  std::istringstream no_list;
  ktq::InputWalk walk(options, no_list);
  NotedOffers offers(walk.inputs());
  walk.offer_ahead(&offers);
  EXPECT_EQ(walk_all(walk).size(), 301u);
  EXPECT_TRUE(offers.offered.empty());
  EXPECT_EQ(offers.withdrawals, 0);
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
  // What was offered and not taken is taken back, and never checked ahead:
  // the first of it is named.
  EXPECT_EQ(ahead.withdraw(), 2u);
  EXPECT_EQ(ahead.withdraw(), ktq::kNotAhead);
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

// The results of a chunk's files are claimed together: those checked are
// handed over, each once, one still being checked is left to claim() in its
// turn, and one never taken gets nothing.
TEST(ChecksAheadTest, ResultsCheckedAreClaimedTogetherAndOnce) {
  using Claims = std::vector<ktq::ChecksAhead<int>::Claim>;
  ktq::ChecksAhead<int> ahead(8);
  std::vector<ktq::AheadFile> files;
  for (size_t n = 0; n < 4; ++n) files.push_back(file_numbered(n));
  EXPECT_EQ(ahead.offer(files), 4u);
  std::vector<ktq::AheadFile> taken;
  ahead.take(3, taken);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(ahead.withdraw(), 3u);
  std::vector<std::pair<size_t, std::optional<int>>> results = {{0, 40}, {1, std::nullopt}};
  ahead.finish(results);
  Claims claims(4);
  for (size_t n = 0; n < claims.size(); ++n) claims[n].ahead = n;
  ahead.claim_ready(claims);
  EXPECT_EQ(claims[0].result, std::optional<int>(40));
  EXPECT_FALSE(claims[0].checking);
  EXPECT_EQ(claims[1].result, std::nullopt);
  EXPECT_FALSE(claims[1].checking);
  EXPECT_EQ(claims[2].result, std::nullopt);
  EXPECT_TRUE(claims[2].checking);
  EXPECT_EQ(claims[3].result, std::nullopt);
  EXPECT_FALSE(claims[3].checking);
  std::thread checker([&ahead] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::pair<size_t, std::optional<int>>> late = {{2, 42}};
    ahead.finish(late);
  });
  EXPECT_EQ(ahead.claim(2), std::optional<int>(42));
  checker.join();
  Claims again(3);
  for (size_t n = 0; n < again.size(); ++n) again[n].ahead = n;
  ahead.claim_ready(again);
  for (const auto& claim : again) {
    EXPECT_EQ(claim.result, std::nullopt);
    EXPECT_FALSE(claim.checking);
  }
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
    // One thread; four; and four with room for a few records at a time,
    // so that chunks stop short with results checked ahead still to come.
    struct Run {
      unsigned threads;
      size_t memory_budget;
    };
    const Run runs[] = {
        {1, ktq::kDefaultMemoryBudget}, {4, ktq::kDefaultMemoryBudget}, {4, size_t{64} << 10}};
    std::string written[3];
    for (size_t r = 0; r < 3; ++r) {
      ktq::InputWalk walk(inputs, no_list);
      ktq::InspectOptions options;
      options.threads = runs[r].threads;
      options.memory_budget = runs[r].memory_budget;
      options.quiet = true;
      options.format = format;
      options.summary = true;
      std::ostringstream out, err;
      ktq::inspect_inputs(walk, options, out, err);
      EXPECT_EQ(err.str(), "");
      written[r] = out.str();
    }
    EXPECT_EQ(written[0], written[1]);
    EXPECT_EQ(written[0], written[2]);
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
