// The pieces of checking and collecting on their own: path lists, record names,
// the exit status of a run, the progress line's text and the ordered runner.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check_command.h"
#include "civil_time.h"
#include "ordered_work.h"
#include "progress_line.h"
#include "record_inputs.h"
#include "record_summary.h"

namespace {

using ktq::split_path_list;

TEST(PathListTest, SplitsLinesOrNulSeparatedPaths) {
  const struct {
    std::string text;
    bool null_separated;
    std::vector<std::string> paths;
  } cases[] = {
      {"a\nb\n", false, {"a", "b"}},
      {"a\r\nb", false, {"a", "b"}},
      {"\n\na\n\n", false, {"a"}},
      {"with space\n", false, {"with space"}},
      {std::string("a\0b\0", 4), true, {"a", "b"}},
      {std::string("line\nbreak\0\0x", 13), true, {"line\nbreak", "x"}},
      {"a\r\n", true, {"a\r\n"}},
      {"", false, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_path_list(c.text, c.null_separated), c.paths) << c.text;
}

TEST(PathListTest, RecognisesTheRecordExtensionInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"a.KTQ", true}, {"a.ktq", true}, {"a.KtQ", true}, {"a.KTQ.bak", false},
      {"a.KT", false}, {".KTQ", false}, {"aKTQ", false}, {"x.b.ktq", true}};
  for (const auto& [name, is_record] : cases)
    EXPECT_EQ(ktq::has_record_extension(name), is_record) << name;
}

// Years 0 to 9999 take four digits exactly; others keep their sign and
// all their digits.
TEST(CivilTimeTest, FormatsSecondsAsUtc) {
  const std::pair<int64_t, const char*> cases[] = {{0, "1970-01-01T00:00:00Z"},
                                                   {-1, "1969-12-31T23:59:59Z"},
                                                   {951'825'600, "2000-02-29T12:00:00Z"},
                                                   {1'798'191'999, "2026-12-25T09:46:39Z"},
                                                   {-62'167'219'200, "0000-01-01T00:00:00Z"},
                                                   {-62'167'219'201, "-001-12-31T23:59:59Z"},
                                                   {253'402'300'799, "9999-12-31T23:59:59Z"},
                                                   {253'402'300'800, "10000-01-01T00:00:00Z"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(ktq::format_utc_seconds(seconds), text);
}

// A walk lists a folder's files in byte order of their names, also where
// names share their first eight bytes, are shorter, or hold bytes >= 0x80.
TEST(PathListTest, AFolderIsWalkedInByteOrderOfNames) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("ktq-order-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::vector<std::string> names = {
      "abcdefgh2.KTQ",    "abcdefgh10.KTQ", "abcdefgh1.KTQ", "ab.KTQ", "ab\xC3\xA9.KTQ", "aB.KTQ",
      "\xE2\x9C\x93.KTQ", "abcdefg.KTQ",    "abcdefgh.KTQ",  "a.KTQ",  "~.KTQ",          "0.KTQ"};
  for (int n = 0; n < 300; ++n)
    names.push_back("machine-" + std::to_string(n * 7919 % 1000) + ".KTQ");
  for (const std::string& name : names) std::ofstream(folder / name) << "x";
  ktq::InputOptions options;
  options.paths = {folder.string()};
  std::istringstream no_list;
  ktq::RecordInputs inputs = ktq::expand_inputs(options, no_list);
  std::vector<std::string> found;
  for (size_t n = 0; n < inputs.files.size(); ++n)
    found.push_back(inputs.files[n].path.substr(inputs.files[n].name_at));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(found, names);
  std::filesystem::remove_all(folder);
}

TEST(ExitStatusTest, UnreadableWinsOverFindingsOverOk) {
  using ktq::worse_status;
  EXPECT_EQ(worse_status(ktq::kExitOk, ktq::kExitOk), ktq::kExitOk);
  EXPECT_EQ(worse_status(ktq::kExitOk, ktq::kExitFindings), ktq::kExitFindings);
  EXPECT_EQ(worse_status(ktq::kExitFindings, ktq::kExitOk), ktq::kExitFindings);
  EXPECT_EQ(worse_status(ktq::kExitFindings, ktq::kExitUnreadable), ktq::kExitUnreadable);
  EXPECT_EQ(worse_status(ktq::kExitUnreadable, ktq::kExitFindings), ktq::kExitUnreadable);
}

// A file's time is kept within the years 0001 to 9999, and the stores'
// nanosecond count holds at int64's ends instead of wrapping.
TEST(FileTimeTest, KeepsFourDigitYearsAndSaturatesNanoseconds) {
  constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;
  const int64_t k2300 = 10'413'792'000;    // 2300-01-01T00:00:00Z
  const int64_t kLast = 253'402'300'799;   // 9999-12-31T23:59:59Z
  const int64_t kFirst = -62'135'596'800;  // 0001-01-01T00:00:00Z
  const int64_t kLastNs = 9'223'372'036;   // 2262-04-11T23:47:16Z, int64's last second in ns
  const struct {
    int64_t seconds, nanoseconds;
    int64_t kept_seconds, kept_nanoseconds, stored;
    const char* text;
  } cases[] = {
      {0, 0, 0, 0, 0, "1970-01-01T00:00:00Z"},
      {-2, 500'000'000, -2, 500'000'000, -1'500'000'000, "1969-12-31T23:59:58Z"},
      {kLastNs, 854'775'807, kLastNs, 854'775'807, kMax, "2262-04-11T23:47:16Z"},
      {kLastNs, 854'775'808, kLastNs, 854'775'808, kMax, "2262-04-11T23:47:16Z"},
      {k2300, 5, k2300, 5, kMax, "2300-01-01T00:00:00Z"},
      {kLast, 999'999'999, kLast, 999'999'999, kMax, "9999-12-31T23:59:59Z"},
      {kLast + 1, 0, kLast, 999'999'999, kMax, "9999-12-31T23:59:59Z"},
      {kMax, 999'999'999, kLast, 999'999'999, kMax, "9999-12-31T23:59:59Z"},
      {-9'223'372'036, -854'775'808, -9'223'372'037, 145'224'192, kMin, "1677-09-21T00:12:43Z"},
      {-9'223'372'037, 0, -9'223'372'037, 0, kMin, "1677-09-21T00:12:43Z"},
      {kFirst, 0, kFirst, 0, kMin, "0001-01-01T00:00:00Z"},
      {kFirst - 1, 999'999'999, kFirst, 0, kMin, "0001-01-01T00:00:00Z"},
      {kMin, 0, kFirst, 0, kMin, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    ktq::FileTime time = ktq::file_time(c.seconds, c.nanoseconds);
    EXPECT_EQ(time.seconds, c.kept_seconds) << c.text;
    EXPECT_EQ(time.nanoseconds, c.kept_nanoseconds) << c.text;
    EXPECT_EQ(ktq::saturated_nanoseconds(time), c.stored) << c.text;
    EXPECT_EQ(ktq::format_utc_seconds(time.seconds), c.text);
  }
}

// The range of dates compares times: texts of unlike widths would order
// wrongly, so a time that prints with more digits still counts as last.
TEST(SummaryTest, TheDateRangeComparesTimes) {
  ktq::RecordSummary summary;
  const int64_t seconds[] = {86'400, 253'402'300'800 /* 10000-01-01 */,
                             -62'135'596'800 /* 0001-01-01 */, 0};
  for (int64_t utc : seconds) {
    ktq::RecordReport report;
    report.utc_seconds = utc;
    ktq::add_to_summary(summary, report, utc);
  }
  EXPECT_EQ(summary.first_utc, -62'135'596'800);
  EXPECT_EQ(summary.last_utc, 253'402'300'800);
  EXPECT_EQ(summary.first_mtime, -62'135'596'800);
  EXPECT_EQ(summary.last_mtime, 253'402'300'800);
  std::string text = ktq::summary_text(summary);
  EXPECT_NE(text.find("as UTC (UTC unless daylight time was in force): 0001-01-01T00:00:00Z to "
                      "10000-01-01T00:00:00Z\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("file modification times, UTC: 0001-01-01T00:00:00Z to 10000-01-01T00:00:00Z\n"),
      std::string::npos)
      << text;
}

TEST(ProgressLineTest, SaysDoneOfTotalAndRate) {
  EXPECT_EQ(ktq::progress_text(1200, 5000, 2.0), "1200 of 5000 records, 600/s");
  EXPECT_EQ(ktq::progress_text(0, 10, 0.0), "0 of 10 records, 0/s");
  EXPECT_EQ(ktq::progress_text(1200, 5000, 2.0, false), "1200 of 5000 records found so far, 600/s");
}

// Results arrive in index order whatever order the workers finish in, each
// once; a consumer that stops ends the run early.
TEST(OrderedWorkTest, HandsResultsOverInOrder) {
  for (unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    const size_t count = 20000;
    std::atomic<size_t> calls{0};
    std::vector<size_t> seen;
    ktq::run_in_order<size_t>(
        count, threads,
        [&](size_t i) {
          ++calls;
          if (i % 997 == 0) std::this_thread::yield();
          return i * 3;
        },
        [&](size_t i, size_t& result) {
          EXPECT_EQ(result, i * 3);
          seen.push_back(i);
          return true;
        });
    EXPECT_EQ(calls.load(), count);
    ASSERT_EQ(seen.size(), count);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i], i);
  }
}

TEST(OrderedWorkTest, StopsWhenTheConsumerSaysSo) {
  for (unsigned threads : {1u, 4u}) {
    std::vector<size_t> seen;
    std::atomic<size_t> calls{0};
    ktq::run_in_order<size_t>(
        1'000'000, threads,
        [&](size_t i) {
          ++calls;
          return i;
        },
        [&](size_t i, size_t&) {
          seen.push_back(i);
          return i < 99;
        });
    EXPECT_EQ(seen.size(), 100u);
    // Workers run at most a window ahead of the consumer.
    EXPECT_LT(calls.load(), 100'000u) << threads;
  }
}

// Jobs of many sizes, a few of them larger than the whole budget, on one to
// eight threads: every job is done once and taken in order, none waits for
// ever, and what is held at once (counted apart from the budget's own
// count, from a job's grant to its being taken) stays within the budget but
// for the one job the calling thread takes next.
TEST(OrderedWorkTest, HoldsNoMoreThanTheByteBudget) {
  constexpr size_t kCapacity = 1000, kCount = 3000;
  auto size_of = [](size_t job) -> size_t { return job % 97 == 5 ? 2500 : (job * 37) % 300; };
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    ktq::ByteBudget budget(kCapacity);
    struct Chunk {
      std::vector<size_t> jobs;
      size_t reserved = 0;
    };
    std::mutex lock;
    size_t held = 0, most_held = 0, shorter_chunks = 0;
    std::vector<size_t> taken;
    bool fed = false;
    ktq::run_fed_in_order<Chunk>(
        threads,
        [&]() -> std::optional<size_t> {
          if (fed) return std::nullopt;
          fed = true;
          return kCount;
        },
        [] { return 0; },
        [&](int&, size_t begin, size_t end, Chunk& chunk) {
          chunk.jobs.clear();
          for (size_t job = begin; job < end; ++job) {
            if (!budget.admit(job, job == begin, size_of(job), chunk.reserved)) {
              std::lock_guard<std::mutex> guard(lock);
              ++shorter_chunks;
              return job;
            }
            std::lock_guard<std::mutex> guard(lock);
            held += size_of(job);
            most_held = std::max(most_held, held);
            chunk.jobs.push_back(job);
          }
          return end;
        },
        [&](size_t begin, size_t end, Chunk& chunk) {
          EXPECT_EQ(chunk.jobs.size(), end - begin);
          for (size_t job : chunk.jobs) {
            taken.push_back(job);
            std::lock_guard<std::mutex> guard(lock);
            held -= size_of(job);
          }
          budget.release(chunk.reserved);
          return true;
        },
        [] {}, [](int&) {}, &budget);
    ASSERT_EQ(taken.size(), kCount);
    for (size_t job = 0; job < kCount; ++job) ASSERT_EQ(taken[job], job);
    EXPECT_LE(most_held, kCapacity + 2500);
    EXPECT_LE(budget.peak(), kCapacity + budget.largest());
    EXPECT_EQ(budget.largest(), 2500u);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_GT(shorter_chunks, 0u) << "the budget never stopped a chunk short";
  }
}

// A run that stops early leaves no worker waiting for room that the jobs
// never taken would have given back.
TEST(OrderedWorkTest, StopsEarlyWithTheBudgetFull) {
  for (unsigned threads : {1u, 4u}) {
    ktq::ByteBudget budget(100);
    struct Chunk {
      size_t reserved = 0;
    };
    bool fed = false;
    size_t taken = 0;
    ktq::run_fed_in_order<Chunk>(
        threads,
        [&]() -> std::optional<size_t> {
          if (fed) return std::nullopt;
          fed = true;
          return 10'000;
        },
        [] { return 0; },
        [&](int&, size_t begin, size_t end, Chunk& chunk) {
          for (size_t job = begin; job < end; ++job) {
            if (!budget.admit(job, job == begin, 60, chunk.reserved)) return job;
          }
          return end;
        },
        [&](size_t begin, size_t end, Chunk& chunk) {
          taken += end - begin;
          budget.release(chunk.reserved);
          return begin < 50;
        },
        [] {}, [](int&) {}, &budget);
    EXPECT_GE(taken, 50u);
    EXPECT_LT(taken, 10'000u);
  }
}

}  // namespace
