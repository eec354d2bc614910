// What a walk holds: inputs and folders are let go of once they are done
// with, so that a run over many folders holds about one folder's worth.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check_command.h"
#include "ordered_work.h"
#include "record_inputs.h"
#include "releasable_list.h"

namespace {

namespace fs = std::filesystem;

// A tree of `tops` folders of `subs` folders of `files` empty .KTQ files
// each, with a stray non-record file in each leaf, removed at the end.
class FolderTree {
 public:
  FolderTree(int tops, int subs, int files)
      : root_(fs::temp_directory_path() / ("ktq-walk-memory-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    for (int top = 0; top < tops; ++top) {
      for (int sub = 0; sub < subs; ++sub) {
        fs::path leaf = root_ / ("top-" + std::to_string(top)) / ("sub-" + std::to_string(sub));
        fs::create_directories(leaf);
        for (int file = 0; file < files; ++file)
          std::ofstream(leaf / (std::to_string(file) + ".KTQ"));
        std::ofstream(leaf / "notes.txt");
      }
    }
  }
  ~FolderTree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(ReleasableListTest, KeepsIndicesAndValuesWhileOthersAreReleased) {
  ktq::ReleasableList<std::string> list;
  // Released in order from the front, and one in four kept for good: the
  // kept ones stay readable, the others go with their blocks.
  const size_t count = 5000;
  for (size_t n = 0; n < count; ++n) {
    list.push_back("value " + std::to_string(n));
    if (n >= 10 && (n - 10) % 4 != 0) list.release(n - 10);
  }
  EXPECT_EQ(list.size(), count);
  size_t released = 0;
  for (size_t n = 0; n + 10 < count; ++n) released += n % 4 != 0;
  EXPECT_EQ(list.live(), count - released);
  for (size_t n = 0; n < count; ++n) {
    if (n + 10 >= count || n % 4 == 0) {
      ASSERT_EQ(list[n], "value " + std::to_string(n)) << n;
    }
  }
  EXPECT_EQ(list.back(), "value " + std::to_string(count - 1));
}

// A reader thread checks elements it was handed while the writer appends
// and releases those behind it, through several larger tables.
TEST(ReleasableListTest, ReadersSeeWhatTheyWereHandedWhileTheListMoves) {
  ktq::ReleasableList<size_t> list;
  std::atomic<size_t> published{0}, done_before{0};
  std::atomic<bool> wrong{false};
  const size_t count = 200000;
  std::thread reader([&] {
    for (size_t next = 0; next < count;) {
      size_t known = published.load(std::memory_order_acquire);
      for (; next < known; ++next) {
        if (list[next] != next * 7) wrong = true;
      }
      done_before.store(next, std::memory_order_release);
    }
  });
  size_t released = 0;
  for (size_t n = 0; n < count; ++n) {
    list.push_back(n * 7);
    published.store(n + 1, std::memory_order_release);
    // Now and then the writer lets the reader fall far behind, so that the
    // list must grow its table while blocks are still read.
    if (n % 50000 == 0) {
      while (done_before.load(std::memory_order_acquire) + 1000 < n) std::this_thread::yield();
    }
    for (size_t end = done_before.load(std::memory_order_acquire); released < end; ++released)
      list.release(released);
  }
  reader.join();
  EXPECT_FALSE(wrong);
  for (; released < count; ++released) list.release(released);
  EXPECT_EQ(list.live(), 0u);
}

// Stepped as one thread runs it, each step's inputs taken before the next:
// the inputs held never exceed the largest folder's files, and the folders
// held the way down plus the folders still to walk, while the order is the
// order a walk that keeps everything gives.
TEST(WalkMemoryTest, ReleasesWhatItHasPassed) {
  const int tops = 12, subs = 8, files = 5;
  FolderTree tree(tops, subs, files);
  ktq::InputOptions options;
  options.paths = {tree.root().string()};
  std::istringstream no_list;
  ktq::RecordInputs kept = ktq::expand_inputs(options, no_list);
  ASSERT_EQ(kept.files.size(), static_cast<size_t>(tops * subs * files));

  ktq::InputWalk walk(options, no_list);
  std::vector<std::string> found;
  size_t most_files = 0, most_folders = 0;
  for (std::optional<size_t> known; (known = walk.feed());) {
    for (size_t n = found.size(); n < *known; ++n) found.push_back(walk.inputs().files[n].path);
    most_files = std::max(most_files, walk.inputs().files.live());
    most_folders = std::max(most_folders, walk.inputs().folders.live());
    walk.release_before(*known);
  }
  ASSERT_EQ(found.size(), kept.files.size());
  for (size_t n = 0; n < found.size(); ++n) ASSERT_EQ(found[n], kept.files[n].path) << n;
  EXPECT_EQ(walk.most_inputs_held(), most_files);
  EXPECT_EQ(walk.most_folders_held(), most_folders);
  EXPECT_LE(most_files, static_cast<size_t>(files));
  // The root, one top folder and its subfolders to walk, and the top
  // folders to walk: far fewer than the 109 folders of the tree.
  EXPECT_LE(most_folders, static_cast<size_t>(1 + tops + subs));
  EXPECT_GE(most_folders, static_cast<size_t>(tops));
  EXPECT_EQ(walk.inputs().folders.size(), static_cast<size_t>(1 + tops + tops * subs));

  // Without release_before the same walk holds everything it found.
  ktq::InputWalk keeping(options, no_list);
  while (keeping.feed()) {
  }
  EXPECT_EQ(keeping.most_inputs_held(), kept.files.size());
}

// Files named by a list share their folder with the next file of the same
// folder only; each is released with its last file. A step takes a few
// hundred paths of a list that is there to read, so a few hundred files'
// folders are held at most.
TEST(WalkMemoryTest, ReleasesTheFoldersOfAListOfPaths) {
  const int subs = 600;
  FolderTree tree(1, subs, 3);
  std::string list;
  for (int sub = 0; sub < subs; ++sub) {
    for (int file = 0; file < 3; ++file)
      list +=
          (tree.root() / "top-0" / ("sub-" + std::to_string(sub)) / (std::to_string(file) + ".KTQ"))
              .string() +
          "\n";
  }
  ktq::InputOptions options;
  options.paths = {"-"};
  std::istringstream standard_input(list);
  ktq::InputWalk walk(options, standard_input);
  size_t found = 0;
  for (std::optional<size_t> known; (known = walk.feed());) {
    for (; found < *known; ++found) EXPECT_FALSE(walk.inputs().files[found].failure);
    walk.release_before(*known);
  }
  EXPECT_EQ(found, 3u * subs);
  EXPECT_EQ(walk.inputs().folders.size(), static_cast<size_t>(subs));
  EXPECT_LE(walk.most_folders_held(), 100u);
}

// A feed that could run far ahead is held back to feed_lead_limit() past
// the results taken, however slowly they are taken.
TEST(WalkMemoryTest, TheFeedStaysWithinItsLeadOfTheResultsTaken) {
  for (unsigned threads : {2u, 6u}) {
    SCOPED_TRACE(threads);
    const size_t count = 60000, per_feed = 500;
    std::atomic<size_t> taken{0};
    size_t known = 0, most_ahead = 0;
    std::vector<size_t> seen;
    ktq::run_fed_in_order<std::vector<size_t>>(
        threads,
        [&]() -> std::optional<size_t> {
          if (known >= count) return std::nullopt;
          most_ahead = std::max(most_ahead, known - taken.load());
          known = std::min(count, known + per_feed);
          return known;
        },
        [] { return 0; },
        [](int&, size_t begin, size_t end, std::vector<size_t>& chunk) {
          chunk.clear();
          for (size_t i = begin; i < end; ++i) chunk.push_back(i);
          return end;
        },
        [&](size_t begin, size_t end, std::vector<size_t>& chunk) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          for (size_t n = 0; n < chunk.size(); ++n) EXPECT_EQ(chunk[n], begin + n);
          seen.insert(seen.end(), chunk.begin(), chunk.end());
          taken = end;
          return true;
        },
        [] {}, [](int&) {});
    ASSERT_EQ(seen.size(), count);
    EXPECT_LT(most_ahead, ktq::feed_lead_limit(threads));
    // Held back, yet never starved: it ran at least a window ahead.
    EXPECT_GE(most_ahead, ktq::result_window(threads) / 2);
  }
}

// A whole inspect run lets go of the inputs whose output it wrote: on one
// thread it holds one folder's files, on several at most the lead of the
// feed and a step, far fewer than the run's; its output keeps their order.
TEST(WalkMemoryTest, AnInspectRunHoldsAboutAFolderNotTheRun) {
  const int tops = 30, subs = 10, files = 100;
  FolderTree tree(tops, subs, files);
  const size_t total = tops * subs * files;
  ktq::InputOptions inputs;
  inputs.paths = {tree.root().string()};
  std::istringstream no_list;
  ktq::RecordInputs kept = ktq::expand_inputs(inputs, no_list);
  ASSERT_EQ(kept.files.size(), total);
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    ktq::InputWalk walk(inputs, no_list);
    ktq::InspectOptions options;
    options.threads = threads;
    options.quiet = true;
    options.format = ktq::OutputFormat::kCsv;
    std::ostringstream out, err;
    ktq::inspect_inputs(walk, options, out, err);
    std::istringstream lines(out.str());
    std::string line;
    std::getline(lines, line);  // the header
    size_t rows = 0;
    while (std::getline(lines, line)) {
      ASSERT_LT(rows, total);
      ASSERT_EQ(line.substr(0, line.find(',')), kept.files[rows].path) << rows;
      ++rows;
    }
    EXPECT_EQ(rows, total);
    size_t bound = threads == 1 ? files : ktq::feed_lead_limit(threads) + 1024;
    EXPECT_LE(walk.most_inputs_held(), bound);
    EXPECT_LT(walk.most_inputs_held(), total / 2);
    // The way down and the folders to walk, and the folders of the inputs
    // held.
    EXPECT_LE(walk.most_folders_held(), static_cast<size_t>(1 + tops + subs) + bound / files + 1);
  }
}

// Branches deeper than the folders a cursor keeps open, one after another:
// a checking thread's cursor goes up by ".." past folders the walk has
// released since, checked against what it kept of them, and reaches every
// file without a failure.
TEST(WalkMemoryTest, ACursorClimbsPastReleasedFolders) {
  fs::path root = fs::temp_directory_path() / ("ktq-walk-branches-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path trunk = root;
  for (int depth = 0; depth < 6; ++depth) trunk /= "trunk-" + std::to_string(depth);
  for (int branch = 0; branch < 6; ++branch) {
    fs::path folder = trunk / ("branch-" + std::to_string(branch));
    for (int depth = 0; depth < 12; ++depth) {
      folder /= "d" + std::to_string(depth);
      fs::create_directories(folder);
      if (depth % 3 == 2) std::ofstream(folder / "r.KTQ");
    }
  }
  ktq::InputOptions inputs;
  inputs.paths = {root.string()};
  std::istringstream no_list;
  ktq::RecordInputs kept = ktq::expand_inputs(inputs, no_list);
  ASSERT_EQ(kept.files.size(), 24u);
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    ktq::InputWalk walk(inputs, no_list);
    ktq::InspectOptions options;
    options.threads = threads;
    options.quiet = true;
    options.format = ktq::OutputFormat::kCsv;
    std::ostringstream out, err;
    ktq::inspect_inputs(walk, options, out, err);
    EXPECT_EQ(err.str(), "");
    std::istringstream lines(out.str());
    std::string line;
    std::getline(lines, line);  // the header
    for (size_t n = 0; n < kept.files.size(); ++n) {
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line.substr(0, line.find(',')), kept.files[n].path);
      // Read and found empty: neither unreadable nor changed.
      EXPECT_NE(line.find(",empty,"), std::string::npos) << line;
    }
    // On one thread the walk waits for each result, so folders are always
    // released before the last is listed; on more, a loaded machine may
    // list them all before the first result is taken.
    if (threads == 1) {
      EXPECT_LT(walk.most_folders_held(), walk.inputs().folders.size());
    }
  }
  fs::remove_all(root);
}

}  // namespace
