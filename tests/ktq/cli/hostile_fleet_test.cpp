// ktq against a machine of the fleet that an attacker controls: every byte
// of its records and every name, type and link in its folder. Each test
// builds the attacker's folder and checks that ktq gives the sound result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ktq_runner.h"
#include "record_builder.h"
#include "record_inputs.h"
#include "record_report.h"

namespace {

namespace fs = std::filesystem;
using ktq_test::KtqTest;
using ktq_test::lines_of;
using ktq_test::Outcome;
using ktq_test::write_file;
using nlohmann::json;

std::string record_with_payload(const std::string& payload) {
  ktq_test::RecordPieces pieces;
  pieces.payload = payload;
  return ktq_test::build_record(pieces);
}

std::string damaged_record() {
  std::string record = record_with_payload("damaged");
  record[record.find("{0F1E") + 1] ^= 0x01;
  return record;
}

// Byte sequences that act on a terminal when written raw.
const std::pair<const char*, std::string> kTerminalActors[] = {
    {"ESC", "\x1b"},
    {"BEL", "\x07"},
    {"DEL", "\x7f"},
    {"CSI U+009B", "\xC2\x9B"},
    {"U+202E", "\xE2\x80\xAE"},
    {"U+2066", "\xE2\x81\xA6"},
    {"CR", "\r"},
};

void expect_nothing_raw(const std::string& text, const char* stream) {
  for (const auto& [what, bytes] : kTerminalActors) {
    EXPECT_EQ(text.find(bytes), std::string::npos) << what << " raw on " << stream << ":\n" << text;
  }
}

// A machine's folder beside things it must not reach: a password file and
// a record outside, and links to both from inside.
class HostileTest : public KtqTest {
 protected:
  void make_tree() {
    tree_ = root_ / "tree";
    outside_ = root_ / "outside";
    fs::create_directories(tree_ / "sub");
    fs::create_directory(outside_);
    write_file(tree_ / "sub/good.KTQ", record_with_payload("inside"));
    write_file(outside_ / "secret.KTQ", record_with_payload("OUTSIDE-PAYLOAD"));
    write_file(outside_ / "shadow", "root:$6$SECRET-SALT$SECRET-HASH:19000:0:99999:7:::\n");
    fs::create_symlink("../outside/shadow", tree_ / "x.KTQ");
    fs::create_symlink("../outside/secret.KTQ", tree_ / "y.KTQ");
    fs::create_symlink("../outside", tree_ / "linked");
    ASSERT_EQ(mkfifo((tree_ / "pipe.KTQ").c_str(), 0644), 0);
  }

  fs::path tree_, outside_;
};

// Names, IDs and payloads that would set the title, clear the screen,
// reorder the line or forge another record's block reach text output and
// stderr escaped, and JSON and CSV with their exact bytes.
TEST_F(HostileTest, NothingRawReachesTheTerminal) {
  fs::path tree = root_ / "tree";
  fs::create_directory(tree);
  const std::string forged = "x\n\nFAKE-innocent.KTQ: ok\n\nreal.KTQ";
  const std::string titled = "\x1b]0;owned\x07.KTQ";
  const std::string payload =
      "clear\x1b[2J csi\xC2\x9B"
      "2J del\x7f flip\xE2\x80\xAE"
      "txt.exe";
  write_file(tree / forged, damaged_record());
  write_file(tree / titled, record_with_payload(payload));
  ktq_test::RecordPieces bidi_id;
  bidi_id.id =
      "<ID>{\xE2\x81\xA6"
      "0F1E}\xE2\x80\xAE</ID>";
  write_file(tree /
                 "\xC2\x9B"
                 "2J.KTQ",
             ktq_test::build_record(bidi_id));
  const std::string gone = (root_ / "\x1b[2Jgone\xE2\x80\xAE.KTQ").string();

  Outcome text = run_ktq({"inspect", "--summary", tree.string(), gone});
  EXPECT_EQ(text.status, 3) << text.err;
  expect_nothing_raw(text.out, "stdout");
  expect_nothing_raw(text.err, "stderr");
  EXPECT_NE(text.err.find("ktq: unreadable: cannot open "), std::string::npos) << text.err;
  // Every line is a record's first line, an indented detail, a gap or the
  // summary: no name passes for a block of its own.
  bool in_summary = false;
  for (const std::string& line : lines_of(text.out)) {
    in_summary = in_summary || line.rfind("summary: ", 0) == 0;
    bool block_start = line.rfind(tree.string() + "/", 0) == 0;
    EXPECT_TRUE(in_summary || block_start || line.empty() || line.rfind("  ", 0) == 0) << line;
    if (block_start) {
      bool ends_well = line.size() >= 8 && (line.compare(line.size() - 4, 4, ": ok") == 0 ||
                                            line.compare(line.size() - 8, 8, ": FAILED") == 0);
      EXPECT_TRUE(ends_well) << line;
    }
  }
  EXPECT_NE(text.out.find(tree.string() + "/x\\n\\nFAKE-innocent.KTQ: ok\\n\\nreal.KTQ: FAILED\n"),
            std::string::npos)
      << text.out;

  Outcome as_json = run_ktq({"inspect", "--json", tree.string()});
  std::vector<std::string> lines = lines_of(as_json.out);
  ASSERT_EQ(lines.size(), 3u) << as_json.out;
  std::vector<std::string> files;
  for (const std::string& line : lines) files.push_back(json::parse(line)["file"]);
  EXPECT_EQ(files, (std::vector<std::string>{(tree / titled).string(), (tree / forged).string(),
                                             (tree / "\xC2\x9B"
                                                     "2J.KTQ")
                                                 .string()}));
  EXPECT_EQ(json::parse(lines[0])["payload"], payload);
  EXPECT_EQ(json::parse(lines[2])["id"],
            "{\xE2\x81\xA6"
            "0F1E}\xE2\x80\xAE");

  Outcome as_csv = run_ktq({"inspect", "--csv", (tree / titled).string()});
  EXPECT_NE(as_csv.out.find("," + payload + ","), std::string::npos) << as_csv.out;
}

// Paths in a list are taken as a walk takes its entries: a link, or a path
// through one, is refused with a finding that says so and nothing of its
// target is read, unless --follow. Paths on the command line keep following.
TEST_F(HostileTest, ListsDoNotFollowLinks) {
  make_tree();
  const std::string x = (tree_ / "x.KTQ").string(), y = (tree_ / "y.KTQ").string();
  const std::string through = (tree_ / "linked/secret.KTQ").string(),
                    linked = (tree_ / "linked").string();
  const std::string good = (tree_ / "sub/good.KTQ").string(), pipe = (tree_ / "pipe.KTQ").string();
  fs::path list = root_ / "list";
  write_file(list, x + std::string(1, '\0') + through + std::string(1, '\0'));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    bool reads_outside;              // the record outside the tree is read
    std::vector<std::string> codes;  // the first finding code of each input, in order ("" when ok)
  };
  const fs::path db = root_ / "fleet.db";
  const Case cases[] = {
      {"links in a list",
       {"inspect", "--json", "-"},
       x + "\n" + y + "\n" + good + "\n",
       3,
       false,
       {"symbolic_link", "symbolic_link", ""}},
      {"a folder link on the way",
       {"inspect", "--json", "-0", "--files-from", list.string()},
       "",
       3,
       false,
       {"symbolic_link", "symbolic_link"}},
      {"a link to a folder",
       {"inspect", "--json", "-"},
       linked + "\n",
       3,
       false,
       {"symbolic_link"}},
      {"relative paths",
       {"inspect", "--json", "-"},
       "tree/x.KTQ\n./tree/sub/good.KTQ\n",
       3,
       false,
       {"symbolic_link", ""}},
      {"a pipe in a list", {"inspect", "--json", "-"}, pipe + "\n", 3, false, {"not_regular_file"}},
      {"--follow",
       {"inspect", "--json", "--follow", "-"},
       x + "\n" + through + "\n",
       1,
       true,
       {"not_xml", ""}},
      {"the command line", {"inspect", "--json", x, through}, "", 1, true, {"not_xml", ""}},
      {"a walk skips links", {"inspect", "--json", tree_.string()}, "", 0, false, {""}},
      {"collect",
       {"collect", db.string(), "-"},
       x + "\n" + through + "\n" + good + "\n",
       3,
       false,
       {}},
  };
  fs::path previous = fs::current_path();
  fs::current_path(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome run = run_ktq(c.args, c.input);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // Nothing of the password file is quoted, in any stream.
    EXPECT_EQ((run.out + run.err).find("SECRET"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out.find("OUTSIDE-PAYLOAD") != std::string::npos, c.reads_outside) << run.out;
    if (c.args[0] == "collect") {
      EXPECT_NE(run.err.find("ktq: symbolic_link: " + x + " is a symbolic link"), std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find("ktq: symbolic_link: cannot open " + through + ": " + linked +
                             " is a symbolic link"),
                std::string::npos)
          << run.err;
      EXPECT_NE(run.out.find("1 added"), std::string::npos) << run.out;
      continue;
    }
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), c.codes.size()) << run.out;
    for (size_t n = 0; n < lines.size(); ++n) {
      json report = json::parse(lines[n]);
      std::string first =
          report["findings"].empty() ? "" : report["findings"][0]["code"].get<std::string>();
      EXPECT_EQ(first, c.codes[n]) << lines[n];
    }
  }
  fs::current_path(previous);
}

// A folder or file swapped after the walk found it is never followed: every
// open is relative to the folder found, without following a link, and a
// folder opened again must be the one the walk found.
TEST_F(HostileTest, SwapsAfterTheWalkRedirectNothing) {
  make_tree();
  write_file(outside_ / "good.KTQ", record_with_payload("OUTSIDE-PAYLOAD"));
  ktq::InputOptions options;
  options.paths = {tree_.string()};
  std::istringstream no_list;
  ktq::RecordInputs inputs = ktq::expand_inputs(options, no_list);
  ASSERT_EQ(inputs.files.size(), 1u);
  const ktq::RecordInput& good = inputs.files[0];
  ASSERT_EQ(good.path, (tree_ / "sub/good.KTQ").string());
  fs::path moved = root_ / "moved";

  struct Swap {
    const char* what;
    fs::path swapped;  // what is replaced, and put back afterwards
    bool is_file;
    fs::path link_to;  // empty: replaced by a folder of another record
    const char* code;
    const char* message;
  };
  const Swap swaps[] = {
      {"the folder for a link", tree_ / "sub", false, "../outside", "symbolic_link",
       "sub is a symbolic link, which is not followed"},
      {"the folder for another folder", tree_ / "sub", false, "", "unreadable",
       "sub changed while it was read: it is no longer the folder that was found there"},
      {"the file for a link", tree_ / "sub/good.KTQ", true, "../../outside/good.KTQ",
       "symbolic_link", "good.KTQ became a symbolic link, which is not followed"},
      {"the top folder named on the command line", tree_, false, "outside", "unreadable",
       "tree changed while it was read"},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    fs::rename(swap.swapped, moved);
    if (swap.link_to.empty()) {
      fs::create_directory(swap.swapped);
      write_file(swap.swapped / "good.KTQ", record_with_payload("OUTSIDE-PAYLOAD"));
    } else if (swap.is_file) {
      fs::create_symlink(swap.link_to, swap.swapped);
    } else {
      fs::create_directory_symlink(swap.link_to, swap.swapped);
    }
    ktq::FolderCursor cursor(inputs.folders);
    ktq::CheckedFile file = ktq::check_record_file(good, cursor);
    ASSERT_EQ(file.report.findings.size(), 1u);
    EXPECT_EQ(file.report.findings[0].code, swap.code);
    EXPECT_NE(file.report.findings[0].message.find(swap.message), std::string::npos)
        << file.report.findings[0].message;
    EXPECT_FALSE(file.report.payload);
    // Put back, the tree reads as the walk found it.
    fs::remove_all(swap.swapped);
    fs::rename(moved, swap.swapped);
    ktq::FolderCursor again(inputs.folders);
    EXPECT_EQ(ktq::check_record_file(good, again).report.payload, "inside");
  }
}

// The same while ktq runs: the folder is exchanged with a link to another
// folder, atomically and over and over, and no run ever reads from there.
TEST_F(HostileTest, AFolderFlippingWithALinkIsNeverFollowed) {
  make_tree();
  for (int n = 0; n < 40; ++n) {
    std::string name = "r" + std::to_string(n) + ".KTQ";
    write_file(tree_ / "sub" / name, record_with_payload("inside"));
    write_file(outside_ / name, record_with_payload("OUTSIDE-PAYLOAD"));
  }
  fs::create_directory_symlink("../outside", tree_ / "flip");
  std::atomic<bool> running{true};
  std::atomic<long> flips{0};
  std::thread flipper([&] {
    while (running) {
      if (renameat2(AT_FDCWD, (tree_ / "sub").c_str(), AT_FDCWD, (tree_ / "flip").c_str(),
                    RENAME_EXCHANGE) == 0) {
        ++flips;
      }
    }
  });
  size_t records_read = 0;
  for (int run = 0; run < 60; ++run) {
    Outcome outcome =
        run_ktq({"inspect", "--json", "--jobs", run % 2 == 0 ? "1" : "4", tree_.string()});
    ASSERT_EQ(outcome.out.find("OUTSIDE-PAYLOAD"), std::string::npos) << "run " << run << ":\n"
                                                                      << outcome.out;
    ASSERT_EQ(outcome.err.find("OUTSIDE-PAYLOAD"), std::string::npos) << outcome.err;
    for (const std::string& line : lines_of(outcome.out))
      records_read += json::parse(line)["payload"] == "inside";
  }
  running = false;
  flipper.join();
  EXPECT_GT(flips.load(), 0);
  RecordProperty("records_read_while_flipping", static_cast<int>(records_read));
}

// A chain of `levels` folders named level-0001, level-0002, ... below
// `top`, made relative to descriptors since its paths pass PATH_MAX, with a
// record in each folder whose level is listed.
void make_deep_chain(const fs::path& top, int levels, const std::vector<int>& with_records) {
  fs::create_directory(top);
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string record = record_with_payload("deep");
  for (int level = 1; level <= levels; ++level) {
    char name[16];
    std::snprintf(name, sizeof name, "level-%04d", level);
    ASSERT_EQ(mkdirat(fd, name, 0755), 0) << level;
    int next = openat(fd, name, O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0) << level;
    fd = next;
    if (std::find(with_records.begin(), with_records.end(), level) == with_records.end()) continue;
    std::string file = "r" + std::to_string(level) + ".KTQ";
    int out = openat(fd, file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(out, 0);
    ASSERT_EQ(write(out, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    close(out);
  }
  close(fd);
}

// What cannot be examined is reported and counts for exit 3; depth alone
// hides nothing.
TEST_F(HostileTest, NothingIsSkippedUnseen) {
  fs::path deep = root_ / "deep";
  make_deep_chain(deep, 1200, {1, 300, 600, 900, 1200});
  Outcome walked = run_ktq({"inspect", "--summary-only", deep.string()});
  EXPECT_EQ(walked.status, 0) << walked.err;
  EXPECT_EQ(walked.out.rfind("summary: 5 inputs, 5 ok, 0 failed, 0 unreadable\n", 0), 0u)
      << walked.out;
  fs::path db = root_ / "deep.db";
  Outcome collected = run_ktq({"collect", db.string(), deep.string()});
  EXPECT_EQ(collected.status, 0) << collected.err;
  EXPECT_NE(collected.out.find("5 added"), std::string::npos) << collected.out;

  // Folders that can be listed but not searched, and searched but not
  // listed; root may do both whatever the mode, so ktq runs as nobody.
  fs::path tree = root_ / "tree";
  for (const char* folder : {"open", "unsearchable/inner", "unlistable"})
    fs::create_directories(tree / folder);
  for (const char* file :
       {"open/a.KTQ", "unsearchable/b.KTQ", "unsearchable/inner/c.KTQ", "unlistable/d.KTQ"}) {
    write_file(tree / file, record_with_payload(file));
  }
  fs::permissions(tree / "unsearchable",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(tree / "unlistable",
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  Outcome run = run_ktq_unprivileged({"inspect", "--summary", tree.string()});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("summary: 3 inputs, 1 ok, 0 failed, 2 unreadable\n"), std::string::npos)
      << run.out;
  for (const char* folder : {"unsearchable", "unlistable"}) {
    std::string line = "ktq: unreadable: cannot list the folder " + (tree / folder).string() +
                       ": Permission denied\n";
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
  }
}

std::string repeated(const std::string& unit, size_t count) {
  std::string text;
  for (size_t n = 0; n < count; ++n) text += unit;
  return text;
}

std::string record_dated(const char* date) {
  ktq_test::RecordPieces pieces;
  pieces.date_text = date;
  return ktq_test::build_record(pieces);
}

// Records built to cost a finding per byte, nest without end or carry dates
// beyond four-digit years: each gives a bounded report, the same in the
// database, and the summary's range holds the real extremes.
TEST_F(HostileTest, HostileRecordsGiveBoundedReports) {
  const struct {
    const char* name;
    std::string bytes;
    const char* code;  // a finding the report must hold ("" when ok)
  } cases[] = {
      {"lt.KTQ", ktq_test::wrap_body(std::string(64 << 10, '<')), "stray_content"},
      {"lt-then-a.KTQ", ktq_test::wrap_body(std::string(32 << 10, '<') + repeated("<a>", 10 << 10)),
       "stray_content"},
      {"elements.KTQ", ktq_test::wrap_body(repeated("<a>x</a>", 5000)), "too_many_findings"},
      {"nested.KTQ", ktq_test::wrap_body(repeated("<a>", 400000)), "xml_too_complex"},
      {"year-10000.KTQ", record_dated("9999-12-31T23:59:59-23:59"), "bad_date"},
      {"year-0.KTQ", record_dated("0000-01-01T00:00:00+14:00"), "bad_date"},
      {"offset.KTQ", record_dated("2025-01-31T10:00:00+99:00"), "bad_date"},
      {"first.KTQ", record_dated("0001-01-01T00:00:00-00:01"), ""},
      {"last.KTQ", record_dated("9999-12-31T23:59:59+00:00"), ""},
  };
  fs::path set = root_ / "set";
  fs::create_directory(set);
  for (const auto& c : cases) write_file(set / c.name, c.bytes);

  Outcome run = run_ktq({"inspect", "--json", "--summary", set.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << run.out;
  for (const std::string& line : std::vector<std::string>(lines.begin(), lines.end() - 1)) {
    json report = json::parse(line);
    std::string name = fs::path(report["file"].get<std::string>()).filename();
    SCOPED_TRACE(name);
    auto c = std::find_if(std::begin(cases), std::end(cases),
                          [&](const auto& c) { return name == c.name; });
    ASSERT_NE(c, std::end(cases));
    EXPECT_LE(report["findings"].size(), 101u);
    EXPECT_EQ(report["ok"], *c->code == '\0');
    if (*c->code != '\0') {
      EXPECT_NE(report["findings"].dump().find(c->code), std::string::npos) << line;
    }
  }
  json summary = json::parse(lines.back())["summary"];
  EXPECT_EQ(summary["date_at_offset_utc_first"], "0001-01-01T00:01:00Z");
  EXPECT_EQ(summary["date_at_offset_utc_last"], "9999-12-31T23:59:59Z");

  fs::path db = root_ / "fleet.db";
  EXPECT_EQ(run_ktq({"collect", "--strict", db.string(), set.string()}).status, 1);
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(
          handle, "SELECT max(n), count(*) FROM (SELECT count(*) AS n FROM findings GROUP BY path)",
          -1, &statement, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 101);
  EXPECT_EQ(sqlite3_column_int(statement, 1), 7);
  sqlite3_finalize(statement);
  sqlite3_close(handle);
}

}  // namespace
