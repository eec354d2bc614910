// `ktq inspect` run as a subprocess: inputs, exit statuses and streams,
// finding codes, and the summary and CSV of a fixed set compared whole.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "ktq_runner.h"
#include "record_builder.h"
#include "record_reader.h"
#include "record_report.h"

namespace {

namespace fs = std::filesystem;
using ktq_test::KtqTest;
using ktq_test::lines_of;
using ktq_test::Outcome;
using ktq_test::write_file;
using nlohmann::json;

std::string good_record(const std::string& payload = "Hello from the survey") {
  ktq_test::RecordPieces pieces;
  pieces.payload = payload;
  return ktq_test::build_record(pieces);
}

std::string damaged_record() {
  std::string record = good_record();
  record[record.find("{0F1E") + 1] ^= 0x01;
  return record;
}

enum class Stream { kOut, kErr };

bool write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

class InspectTest : public KtqTest {
 protected:
  // A tree of records with mixed-case extensions, a file that is no record
  // by name, and links to a file and to a directory; beside it a damaged
  // record, an unreadable one and a pipe.
  void make_inputs() {
    tree_ = root_ / "tree";
    fs::create_directories(tree_ / "sub/deeper");
    write_file(tree_ / "A.KTQ", good_record("a"));
    write_file(tree_ / "sub/b.ktq", good_record("b"));
    write_file(tree_ / "sub/deeper/C.KtQ", good_record("c"));
    write_file(tree_ / "sub/notes.txt", good_record("not by name"));
    fs::create_symlink("../A.KTQ", tree_ / "sub/link.KTQ");
    fs::create_directory_symlink("sub", tree_ / "linked-folder");
    damaged_ = root_ / "damaged.KTQ";
    write_file(damaged_, damaged_record());
    // Root reads any file whatever its mode; a link to itself cannot be
    // opened by anyone.
    unreadable_ = root_ / "unreadable.KTQ";
    if (geteuid() == 0) {
      fs::create_symlink("unreadable.KTQ", unreadable_);
    } else {
      write_file(unreadable_, good_record());
      fs::permissions(unreadable_, fs::perms::none);
    }
    pipe_ = root_ / "pipe.KTQ";
    ASSERT_EQ(mkfifo(pipe_.c_str(), 0644), 0);
  }

  fs::path tree_, damaged_, unreadable_, pipe_;
};

TEST_F(InspectTest, CommandLinesGiveStatusStreamAndCode) {
  make_inputs();
  std::string a = (tree_ / "A.KTQ").string(), missing = (root_ / "missing.KTQ").string();
  // A NUL-separated list holding a name with a line break in it.
  fs::path odd = root_ / "line\nbreak.KTQ";
  write_file(odd, good_record());
  fs::path empty = root_ / "empty.KTQ";
  write_file(empty, "");
  fs::path list = root_ / "list";
  write_file(list, a + std::string(1, '\0') + odd.string() + std::string(1, '\0'));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    Stream stream;  // where the message or the finding appears
    const char* text;
  };
  const Case cases[] = {
      {"version", {"--version"}, {}, 0, Stream::kOut, "ktq 3.2.0\nlibzentor-appinfo 3.2.0"},
      {"unknown subcommand", {"frobnicate"}, {}, 2, Stream::kErr, "ktq: unknown subcommand"},
      {"unknown option", {"inspect", "--frobnicate", a}, {}, 2, Stream::kErr, "ktq: "},
      {"no input", {"inspect"}, {}, 2, Stream::kErr, "ktq: inspect needs"},
      {"CSV and JSON", {"inspect", "--csv", "--json", a}, {}, 2, Stream::kErr, "ktq: "},
      {"CSV and summary", {"inspect", "--csv", "--summary", a}, {}, 2, Stream::kErr, "ktq: "},
      {"bad job count", {"inspect", "--jobs", "0", a}, {}, 2, Stream::kErr, "ktq: "},
      {"collect without DB", {"collect"}, {}, 2, Stream::kErr, "ktq: "},
      {"no subcommand", {}, {}, 2, Stream::kErr, "ktq: "},
      {"help", {"--help"}, {}, 0, Stream::kOut, "Exit status:"},
      {"good and empty",
       {"inspect", a, empty.string()},
       {},
       1,
       Stream::kOut,
       "FAILED\n  error [empty] empty file"},
      {"list on stdin",
       {"inspect", "-"},
       a + "\n\n" + damaged_.string() + "\r\n",
       1,
       Stream::kOut,
       "[sum_mismatch]"},
      {"NUL list from a file",
       {"inspect", "-0", "--files-from", list.string()},
       {},
       0,
       Stream::kOut,
       "break.KTQ: ok"},
      {"NUL list on stdin",
       {"inspect", "-0", "-"},
       a + std::string(1, '\0'),
       0,
       Stream::kOut,
       "A.KTQ: ok"},
      {"directory tree", {"inspect", tree_.string()}, {}, 0, Stream::kOut, "C.KtQ: ok"},
      {"missing file", {"inspect", missing}, {}, 3, Stream::kErr, "ktq: unreadable: cannot open"},
      {"unreadable file",
       {"inspect", unreadable_.string()},
       {},
       3,
       Stream::kErr,
       "ktq: unreadable: cannot open"},
      {"pipe", {"inspect", pipe_.string()}, {}, 3, Stream::kErr, "ktq: not_regular_file:"},
      {"missing list",
       {"inspect", "--files-from", missing},
       {},
       3,
       Stream::kErr,
       "ktq: unreadable:"},
      {"damaged record",
       {"inspect", damaged_.string()},
       {},
       1,
       Stream::kOut,
       "[sum_mismatch] SUM mismatch"},
      {"unreadable wins",
       {"inspect", damaged_.string(), missing},
       {},
       3,
       Stream::kErr,
       "ktq: unreadable:"},
      {"JSON keeps it in the stream",
       {"inspect", "--json", missing},
       {},
       3,
       Stream::kOut,
       "\"code\":\"unreadable\""},
      {"a summary alone still names it",
       {"inspect", "--summary-only", "--json", missing},
       {},
       3,
       Stream::kErr,
       "ktq: unreadable: cannot open"},
      {"CSV keeps it in the stream",
       {"inspect", "--csv", pipe_.string()},
       {},
       3,
       Stream::kOut,
       ",false,not_regular_file,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome run = run_ktq(c.args, c.input);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string& shown = c.stream == Stream::kOut ? run.out : run.err;
    const std::string& other = c.stream == Stream::kOut ? run.err : run.out;
    EXPECT_NE(shown.find(c.text), std::string::npos) << "wanted \"" << c.text << "\" in\n" << shown;
    if (c.stream == Stream::kErr) {
      EXPECT_EQ(run.err.rfind("ktq: ", 0), 0u) << run.err;
      if (c.status == 2) {
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
      }
      EXPECT_EQ(other.find(c.text), std::string::npos) << other;
    } else {
      EXPECT_EQ(other, "");
    }
  }
}

TEST_F(InspectTest, WalksTreesInNameOrderWithoutFollowingLinks) {
  make_inputs();
  Outcome run = run_ktq({"inspect", "--json", tree_.string(), (tree_ / "sub/link.KTQ").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> files;
  for (const std::string& line : lines_of(run.out)) files.push_back(json::parse(line)["file"]);
  // A link named on the command line is followed; inside a walk it is not.
  std::vector<std::string> expected = {(tree_ / "A.KTQ").string(), (tree_ / "sub/b.ktq").string(),
                                       (tree_ / "sub/deeper/C.KtQ").string(),
                                       (tree_ / "sub/link.KTQ").string()};
  EXPECT_EQ(files, expected) << run.out;
}

// Many records on all threads come out in input order, each exactly once.
TEST_F(InspectTest, ManyRecordsKeepTheirOrder) {
  std::string list;
  for (int n = 0; n < 600; ++n) {
    fs::path path = root_ / ("r" + std::to_string(n) + ".KTQ");
    write_file(path, n % 7 == 3 ? damaged_record() : good_record(std::to_string(n)));
    list += path.string() + "\n";
  }
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(jobs);
    Outcome run = run_ktq({"inspect", "--json", "--jobs", jobs, "-"}, list);
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 600u);
    for (int n = 0; n < 600; ++n) {
      json report = json::parse(lines[n]);
      EXPECT_EQ(report["file"], (root_ / ("r" + std::to_string(n) + ".KTQ")).string());
      EXPECT_EQ(report["ok"], n % 7 != 3) << n;
      if (n % 7 != 3) {
        EXPECT_EQ(report["payload"], std::to_string(n));
      }
    }
    EXPECT_EQ(run.err, "") << "no progress line in a pipe";
  }
}

// A run that lasts over a second shows its progress on a terminal, never
// with --quiet, and never mixes it into the records on stdout. The list of
// records comes through a FIFO that stays silent for over a second halfway,
// so that the run lasts that long however fast records are checked.
TEST_F(InspectTest, ShowsProgressOnlyOnATerminal) {
  const int count = 2000;
  fs::create_directory(root_ / "many");
  std::string record = good_record();
  std::string first_half, second_half;
  for (int n = 0; n < count; ++n) {
    fs::path path = root_ / "many" / (std::to_string(n) + ".KTQ");
    write_file(path, record);
    (n < count / 2 ? first_half : second_half) += path.string() + "\n";
  }
  fs::path list = root_ / "list.fifo";
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  auto run_with_pause = [&](const std::vector<std::string>& args) {
    std::thread feeder([&] {
      int fd = open(list.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      EXPECT_TRUE(write_all(fd, first_half));
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_TRUE(write_all(fd, second_half));
      close(fd);
    });
    Outcome run = run_ktq_on_terminal(args, list);
    feeder.join();
    return run;
  };
  std::vector<std::string> args = {"inspect", "--jobs", "1", "--summary-only", "-"};

  Outcome shown = run_with_pause(args);
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.err.find(" of "), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find(" records"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("/s"), std::string::npos) << shown.err;
  EXPECT_EQ(shown.out.rfind("summary: " + std::to_string(count) + " inputs", 0), 0u) << shown.out;

  args.push_back("--quiet");
  Outcome quiet = run_with_pause(args);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, shown.out);
}

// Records are checked as the walk finds them: the report of a list's first
// record is written while ktq still waits for the rest of the list, on one
// thread and on several, and the whole output is what the list given at
// once gives. The list and the output are FIFOs; the test sends the rest of
// the list only once it has read that first report.
TEST_F(InspectTest, ReportsRecordsBeforeTheWalkEnds) {
  make_inputs();
  const std::string first = (tree_ / "A.KTQ").string() + "\n",
                    rest = (tree_ / "sub").string() + "\n";
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    std::vector<std::string> args = {"inspect", "--jobs", jobs, "-"};
    Outcome at_once = run_ktq(args, first + rest);
    ASSERT_EQ(at_once.status, 0) << at_once.err;
    fs::path list = root_ / "list.fifo", output = root_ / "out.fifo";
    ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
    // Both ends are opened here first, so that ktq's own opens (made while
    // this process waits for it to start) do not wait for a partner.
    // None of them passes to ktq, which would then wait on itself.
    int list_reader = open(list.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int to_ktq = open(list.c_str(), O_WRONLY | O_CLOEXEC);
    int from_ktq = open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(list_reader, 0);
    ASSERT_GE(to_ktq, 0);
    ASSERT_GE(from_ktq, 0);
    pid_t pid = start_ktq_on(args, list, output, root_ / "err");
    close(list_reader);
    ASSERT_GT(pid, 0);
    fcntl(from_ktq, F_SETFL, 0);
    EXPECT_TRUE(write_all(to_ktq, first));
    // The first block ends with its payload line. The poll's limit only
    // keeps a ktq that waits for the whole list from hanging the test.
    std::string seen;
    auto first_block_read = [&] {
      size_t payload = seen.find("  payload:");
      return payload != std::string::npos && seen.find('\n', payload) != std::string::npos;
    };
    while (!first_block_read()) {
      pollfd ready{from_ktq, POLLIN, 0};
      if (poll(&ready, 1, 60'000) != 1) break;
      char buffer[4096];
      ssize_t got = read(from_ktq, buffer, sizeof buffer);
      if (got <= 0) break;
      seen.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_TRUE(first_block_read()) << "nothing came before the list ended: " << seen;
    EXPECT_EQ(seen.rfind((tree_ / "A.KTQ").string() + ": ok\n", 0), 0u) << seen;
    EXPECT_TRUE(write_all(to_ktq, rest));
    close(to_ktq);
    char buffer[4096];
    for (ssize_t got; (got = read(from_ktq, buffer, sizeof buffer)) > 0;)
      seen.append(buffer, static_cast<size_t>(got));
    close(from_ktq);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    EXPECT_EQ(seen, at_once.out);
    fs::remove(list);
    fs::remove(output);
  }
}

TEST_F(InspectTest, ErrorsOnlyLeavesOutGoodRecords) {
  make_inputs();
  Outcome run = run_ktq({"inspect", "--errors-only", "--json", tree_.string(), damaged_.string()});
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_EQ(json::parse(lines[0])["file"], damaged_.string());
  Outcome text = run_ktq({"inspect", "--errors-only", tree_.string()});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "");
}

// Four records with everything fixed: two good ones that differ in every
// field, one whose SUM does not match and one cut short.
fs::path make_fixed_set(const fs::path& root) {
  fs::path set = root / "set";
  fs::create_directory(set);
  ktq_test::RecordPieces first;
  write_file(set / "a.KTQ", ktq_test::build_record(first));
  ktq_test::RecordPieces second;
  second.os_version = "<OSVersion>W.6.1.7601.1.0.0</OSVersion>";
  second.date_text = "2024-12-24T18:30:05-05:30";
  second.locale = "<Locale>1031</Locale>";
  second.id = "<ID>{X}</ID>";
  second.cipher = "X";
  second.payload = "Grüße, \"quoted\"\nsecond line";
  write_file(set / "b.KTQ", ktq_test::build_record(second));
  write_file(set / "c.KTQ", damaged_record());
  std::string cut = ktq_test::build_record(first);
  write_file(set / "d.KTQ", cut.substr(0, cut.find("<Locale>")));
  // Fixed modification times: 2023-11-14T22:13:20Z plus a minute per file.
  int64_t seconds = 1'700'000'000;
  for (const char* name : {"a.KTQ", "b.KTQ", "c.KTQ", "d.KTQ"}) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, (set / name).c_str(), times, 0);
    seconds += 60;
  }
  return set;
}

TEST_F(KtqTest, SummaryOfAFixedSet) {
  fs::path set = make_fixed_set(root_);
  Outcome text = run_ktq({"inspect", "--summary-only", set.string()});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out,
            "summary: 4 inputs, 2 ok, 2 failed, 0 unreadable\n"
            "records by finding:\n"
            "  missing_element  1\n"
            "  not_xml          1\n"
            "  sum_mismatch     1\n"
            "  truncated        1\n"
            "by version:\n"
            "  \"3.2\"  4\n"
            "by OS version and architecture:\n"
            "  10.0.19045 x64  3\n"
            "  6.1.7601 x86    1\n"
            "by locale:\n"
            "  1033 en_US  2\n"
            "  1031 de_DE  1\n"
            "by cipher:\n"
            "  R (RC4)       2\n"
            "  X (XOR mask)  1\n"
            "dates at their offset, as UTC (UTC unless daylight time was in force): "
            "2024-12-25T00:00:05Z to "
            "2025-01-31T09:00:00Z\n"
            "file modification times, UTC: 2023-11-14T22:13:20Z to 2023-11-14T22:16:20Z\n");
  EXPECT_EQ(text.err, "");

  Outcome json_run = run_ktq({"inspect", "--summary-only", "--json", set.string()});
  EXPECT_EQ(json_run.status, 1);
  EXPECT_EQ(json::parse(json_run.out), json::parse(R"({"summary": {
      "inputs": 4, "ok": 2, "failed": 2, "unreadable": 0,
      "records_by_code": {"missing_element": 1, "not_xml": 1, "sum_mismatch": 1, "truncated": 1},
      "versions": [{"version": "3.2", "count": 4}],
      "os": [{"version": "10.0.19045", "architecture": 9, "architecture_name": "x64", "count": 3},
             {"version": "6.1.7601", "architecture": 0, "architecture_name": "x86", "count": 1}],
      "locales": [{"lcid": 1033, "name": "en_US", "count": 2}, {"lcid": 1031, "name": "de_DE", "count": 1}],
      "ciphers": [{"cipher": "R", "count": 2}, {"cipher": "X", "count": 1}],
      "date_at_offset_utc_first": "2024-12-25T00:00:05Z", "date_at_offset_utc_last": "2025-01-31T09:00:00Z",
      "mtime_first": "2023-11-14T22:13:20Z", "mtime_last": "2023-11-14T22:16:20Z"}})"));

  // After the records: four JSON lines, then the summary.
  Outcome both = run_ktq({"inspect", "--summary", "--json", set.string()});
  std::vector<std::string> lines = lines_of(both.out);
  ASSERT_EQ(lines.size(), 5u) << both.out;
  EXPECT_EQ(json::parse(lines[4]), json::parse(json_run.out));
}

// Filters pick records by the Date less its offset (bounds included), by
// finding code and by ID; the exit status and the summary cover the records
// picked.
TEST_F(KtqTest, FiltersPickRecords) {
  fs::path set = make_fixed_set(root_);
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> names;  // the records reported, in order
    int status;
  };
  const Case cases[] = {
      {{"--since", "2025-01-01"}, {"a", "c", "d"}, 1},
      {{"--until", "2024-12-31"}, {"b"}, 0},
      {{"--until", "2024-12-25T00:00:05Z"}, {"b"}, 0},
      {{"--since", "2024-12-25T00:00:06Z", "--until", "2025-01-31T09:00:00Z"}, {"a", "c", "d"}, 1},
      {{"--since", "2025-01-31T09:00:01Z"}, {}, 0},
      {{"--code", "sum_mismatch"}, {"c"}, 1},
      {{"--code", "truncated", "--code", "sum_mismatch"}, {"c", "d"}, 1},
      {{"--id", "{X}"}, {"b"}, 0},
      {{"--id", "{X}", "--code", "sum_mismatch"}, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"inspect", "--json"};
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    args.push_back(set.string());
    Outcome run = run_ktq(args);
    std::string shown = c.filters[0] + " " + c.filters[1];
    EXPECT_EQ(run.status, c.status) << shown << run.err;
    std::vector<std::string> names;
    for (const std::string& line : lines_of(run.out)) {
      names.push_back(fs::path(json::parse(line)["file"].get<std::string>()).stem().string());
    }
    EXPECT_EQ(names, c.names) << shown;
  }
  Outcome summary =
      run_ktq({"inspect", "--summary-only", "--json", "--code", "truncated", set.string()});
  EXPECT_EQ(json::parse(summary.out)["summary"]["inputs"], 1);

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--since", "2025-02-30"},
                                              {"--until", "yesterday"},
                                              {"--code", "no_such_code"}}) {
    Outcome refused = run_ktq({"inspect", bad[0], bad[1], set.string()});
    EXPECT_EQ(refused.status, 2) << bad[1];
    EXPECT_EQ(refused.err.rfind("ktq: " + bad[0], 0), 0u) << refused.err;
  }
}

TEST_F(KtqTest, CsvOfAFixedSet) {
  fs::path set = make_fixed_set(root_);
  Outcome run = run_ktq({"inspect", "--csv", set.string()});
  EXPECT_EQ(run.status, 1);
  std::string dir = set.string() + "/";
  std::string expected =
      "file,file_bytes,size,mtime,ok,codes,version,os_major,os_minor,os_build,service_pack,"
      "architecture,"
      "architecture_name,"
      "date,date_at_offset_utc,utc_offset_minutes,lcid,locale_name,id,id_cut,cipher,payload,"
      "payload_hex,sum,"
      "computed_sum\n" +
      dir +
      "a.KTQ,,366,2023-11-14T22:13:20Z,true,,3.2,10,0,19045,0.0,9,x64,2025-01-31T10:00:00+01:00,"
      "2025-01-31T09:00:00Z,60,1033,"
      "en_US,{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0},false,R,Hello from the survey,,SUM_A,SUM_A\n" +
      dir +
      "b.KTQ,,345,2023-11-14T22:14:20Z,true,,3.2,6,1,7601,1.0,0,x86,2024-12-24T18:30:05-05:30,2024-"
      "12-25T00:00:05Z,-330,1031,"
      "de_DE,{X},false,X,\"Grüße, \"\"quoted\"\"\nsecond line\",,SUM_B,SUM_B\n" +
      dir +
      "c.KTQ,,366,2023-11-14T22:15:20Z,false,sum_mismatch,3.2,10,0,19045,0.0,9,x64,2025-01-31T10:"
      "00:"
      "00+01:00,"
      "2025-01-31T09:00:00Z,60,1033,en_US,{1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0},false,R,"
      "Hello from the survey,,SUM_A,SUM_C\n" +
      dir +
      "d.KTQ,,202,2023-11-14T22:16:20Z,false,not_xml truncated "
      "missing_element,3.2,10,0,19045,0.0,9,x64,"
      "2025-01-31T10:00:00+01:00,2025-01-31T09:00:00Z,60,,,,,,,,SUM_A,\n";
  // The sums are MD5s of the bodies; take them from the records themselves.
  auto sum_of = [&](const char* name) {
    std::string record = ktq_test::read_file(set / name);
    return record.substr(record.find("SUM=\"") + 5, 32);
  };
  std::string body_c = ktq_test::read_file(set / "c.KTQ");
  body_c = body_c.substr(body_c.find("\">") + 2);
  body_c.resize(body_c.size() - std::string("</KestrinLumoApplication>").size());
  std::string computed_c = ktq_test::wrap_body(body_c);
  computed_c = computed_c.substr(computed_c.find("SUM=\"") + 5, 32);
  for (auto [mark, value] : {std::pair<std::string, std::string>{"SUM_A", sum_of("a.KTQ")},
                             {"SUM_B", sum_of("b.KTQ")},
                             {"SUM_C", computed_c}}) {
    for (size_t at; (at = expected.find(mark)) != std::string::npos;)
      expected.replace(at, mark.size(), value);
  }
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
}

// The help and the README list every finding code there is, and show the
// CSV header as ktq writes it.
TEST_F(KtqTest, EveryFindingCodeIsDocumented) {
  std::string help = run_ktq({"inspect", "--help"}).out;
  std::string readme = ktq_test::read_file(fs::path(KTQ_SOURCE_DIR) / "README.md");
  ASSERT_FALSE(readme.empty());
  for (size_t n = 0; n < ktq::kFindingCodeCount; ++n) {
    std::string code(ktq::kFindingCodes[n].code);
    EXPECT_NE(help.find("\n  " + code + " "), std::string::npos) << code;
    EXPECT_NE(readme.find("| `" + code + "` |"), std::string::npos) << code;
  }
  EXPECT_NE(help.find(ktq::kCsvHeader), std::string::npos);
  EXPECT_NE(readme.find(std::string("```\n") + ktq::kCsvHeader + "```"), std::string::npos);
}

TEST_F(KtqTest, InspectJsonReadsBack) {
  ktq_test::RecordPieces pieces;
  pieces.payload = "Grüße ✓";
  fs::path good = root_ / "good.KTQ", bad = root_ / "bad.KTQ", missing = root_ / "missing.KTQ";
  std::string record = ktq_test::build_record(pieces);
  write_file(good, record);
  write_file(bad, record.substr(0, 200));

  Outcome run = run_ktq({"inspect", "--json", good.string(), bad.string(), missing.string()});
  EXPECT_EQ(run.status, 3) << run.err;
  std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;

  json first = json::parse(lines[0]);
  EXPECT_EQ(first["file"], good.string());
  EXPECT_EQ(first["size"], record.size());
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["findings"], json::array());
  EXPECT_EQ(first["version"], "3.2");
  EXPECT_EQ(first["os"]["build"], 19045);
  EXPECT_EQ(first["os"]["service_pack"], "0.0");
  EXPECT_EQ(first["os"]["architecture_name"], "x64");
  EXPECT_EQ(first["date"], pieces.date_text);
  EXPECT_EQ(first["date_at_offset_utc"], "2025-01-31T09:00:00Z");
  EXPECT_FALSE(first.contains("utc")) << "a field named utc would claim more than the record knows";
  EXPECT_EQ(first["utc_offset_minutes"], 60);
  EXPECT_EQ(first["locale"]["lcid"], 1033);
  EXPECT_EQ(first["locale"]["name"], "en_US");
  EXPECT_EQ(first["id"], "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(first["cipher"], "R");
  EXPECT_EQ(first["payload"], pieces.payload);

  json second = json::parse(lines[1]);
  EXPECT_EQ(second["ok"], false);
  EXPECT_EQ(second["size"], 200);
  ASSERT_FALSE(second["findings"].empty());
  EXPECT_NE(second["findings"].dump().find("\"code\":\"truncated\""), std::string::npos)
      << lines[1];
  EXPECT_TRUE(second["payload"].is_null());

  json third = json::parse(lines[2]);
  EXPECT_EQ(third["ok"], false);
  EXPECT_TRUE(third["size"].is_null());
  ASSERT_EQ(third["findings"].size(), 1u);
  EXPECT_EQ(third["findings"][0]["code"], "unreadable");
  EXPECT_NE(third["findings"][0]["message"].get<std::string>().find(missing.string()),
            std::string::npos);
}

// A record written under daylight time carries the zone's base offset, as
// the format has it: its Date less the offset is an hour after the real UTC.
// ktq names that field for what it is and gives the file's modification
// time, real UTC, beside it, in every format and in the database.
TEST_F(KtqTest, DaylightTimeRecordsKeepTheirDateAndShowTheRealTime) {
  ktq_test::RecordPieces summer;
  summer.date_text = "2025-07-01T12:00:00+01:00";  // 11:00 UTC in Berlin, written at 10:00 UTC
  fs::path path = root_ / "summer.KTQ";
  write_file(path, ktq_test::build_record(summer));
  struct timespec written[2] = {{1'751'364'000, 0}, {1'751'364'000, 0}};  // 2025-07-01T10:00:00Z
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), written, 0), 0);

  Outcome json_run = run_ktq({"inspect", "--json", path.string()});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  json report = json::parse(json_run.out);
  EXPECT_EQ(report["date"], "2025-07-01T12:00:00+01:00");
  EXPECT_EQ(report["utc_offset_minutes"], 60);
  EXPECT_EQ(report["date_at_offset_utc"], "2025-07-01T11:00:00Z");
  EXPECT_EQ(report["mtime"], "2025-07-01T10:00:00Z");
  EXPECT_FALSE(report.contains("utc"));

  std::vector<std::string> csv = lines_of(run_ktq({"inspect", "--csv", path.string()}).out);
  ASSERT_EQ(csv.size(), 2u);
  EXPECT_NE(csv[1].find(",2025-07-01T10:00:00Z,true,"), std::string::npos) << csv[1];
  EXPECT_NE(csv[1].find(",2025-07-01T12:00:00+01:00,2025-07-01T11:00:00Z,60,"), std::string::npos)
      << csv[1];

  Outcome text = run_ktq({"inspect", path.string()});
  EXPECT_NE(text.out.find(
                "date at offset, as UTC: 2025-07-01T11:00:00Z (Date less its offset: UTC unless "
                "daylight time was in force)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("mtime:      2025-07-01T10:00:00Z (the file's, UTC)"), std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("utc:"), std::string::npos) << text.out;

  Outcome summary = run_ktq({"inspect", "--summary-only", "--json", path.string()});
  json totals = json::parse(summary.out)["summary"];
  EXPECT_EQ(totals["date_at_offset_utc_first"], "2025-07-01T11:00:00Z");
  EXPECT_EQ(totals["mtime_first"], "2025-07-01T10:00:00Z");
  EXPECT_FALSE(totals.contains("utc_first"));
}

// Files that are no record at all are reported, one JSON line each.
TEST_F(KtqTest, InspectReportsForeignFiles) {
  fs::path huge = root_ / "huge.KTQ", bad_utf8 = root_ / "bad-utf8.KTQ";
  write_file(huge, "");
  fs::resize_file(huge, (size_t{64} << 20) + 1);  // sparse: no disk space needed
  ktq_test::RecordPieces pieces;
  pieces.id = "<ID>\xC3</ID>";
  write_file(bad_utf8, ktq_test::build_record(pieces));
  const std::pair<fs::path, const char*> cases[] = {{huge, "too_large"}, {bad_utf8, "not_xml"}};
  for (const auto& [path, code] : cases) {
    Outcome run = run_ktq({"inspect", "--json", path.string()});
    EXPECT_EQ(run.status, 1) << path;
    json report = json::parse(run.out);
    EXPECT_EQ(report["ok"], false);
    EXPECT_NE(report["findings"].dump().find(std::string("\"code\":\"") + code + "\""),
              std::string::npos)
        << run.out;
  }
  // A directory named like a record is walked, not refused.
  fs::create_directory(root_ / "folder.KTQ");
  write_file(root_ / "folder.KTQ/inner.KTQ", ktq_test::build_record({}));
  Outcome run = run_ktq({"inspect", (root_ / "folder.KTQ").string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("inner.KTQ: ok"), std::string::npos) << run.out;
}

}  // namespace
