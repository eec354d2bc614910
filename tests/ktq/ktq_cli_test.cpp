// Runs the built ktq as a subprocess under a scratch ZENTOR_ROOT.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "record_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class KtqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ktq-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // ktq with the given arguments, ZENTOR_ROOT set to the scratch root.
  Outcome run_ktq(const std::vector<std::string>& args) {
    std::vector<std::string> env_text = {"ZENTOR_ROOT=" + root_.string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string(*entry).rfind("ZENTOR_ROOT=", 0) != 0) env_text.push_back(*entry);
    }
    std::vector<char*> env, argv = {const_cast<char*>(KTQ_PATH)};
    for (std::string& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> arg_text = args;
    for (std::string& arg : arg_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    fs::path out = root_ / "stdout", err = root_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome run;
    int spawned = posix_spawn(&pid, KTQ_PATH, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << KTQ_PATH;
      return run;
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    run.out = read_file(out);
    run.err = read_file(err);
    fs::remove(out);
    fs::remove(err);
    return run;
  }

  fs::path setting(const std::string& name) const { return root_ / "etc/Kestrin/Zentor" / name; }

  fs::path root_;
};

// --- inspect ---------------------------------------------------------------

TEST_F(KtqTest, InspectJsonReadsBack) {
  ktq_test::RecordPieces pieces;
  pieces.payload = "Grüße ✓";
  fs::path good = root_ / "good.KTQ", bad = root_ / "bad.KTQ", missing = root_ / "missing.KTQ";
  write_file(good, ktq_test::build_record(pieces));
  write_file(bad, ktq_test::build_record(pieces).substr(0, 200));

  Outcome run = run_ktq({"inspect", "--json", good.string(), bad.string(), missing.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;

  json first = json::parse(lines[0]);
  EXPECT_EQ(first["file"], good.string());
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["errors"], json::array());
  EXPECT_EQ(first["version"], "3.2");
  EXPECT_EQ(first["os"]["build"], 19045);
  EXPECT_EQ(first["os"]["service_pack"], "0.0");
  EXPECT_EQ(first["os"]["architecture_name"], "x64");
  EXPECT_EQ(first["date"], pieces.date_text);
  EXPECT_EQ(first["utc_offset_minutes"], 60);
  EXPECT_EQ(first["locale"]["lcid"], 1033);
  EXPECT_EQ(first["locale"]["name"], "en_US");
  EXPECT_EQ(first["id"], "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(first["cipher"], "R");
  EXPECT_EQ(first["payload"], pieces.payload);

  json second = json::parse(lines[1]);
  EXPECT_EQ(second["ok"], false);
  EXPECT_FALSE(second["errors"].empty());
  EXPECT_TRUE(second["payload"].is_null());

  json third = json::parse(lines[2]);
  EXPECT_EQ(third["ok"], false);
  ASSERT_EQ(third["errors"].size(), 1u);
  EXPECT_NE(third["errors"][0].get<std::string>().find(missing.string()), std::string::npos);
}

TEST_F(KtqTest, InspectExitCodes) {
  fs::path good = root_ / "good.KTQ", empty = root_ / "empty.KTQ";
  write_file(good, ktq_test::build_record({}));
  write_file(empty, "");
  EXPECT_EQ(run_ktq({"inspect", good.string()}).status, 0);
  EXPECT_EQ(run_ktq({"inspect", good.string(), empty.string()}).status, 1);
  EXPECT_EQ(run_ktq({"inspect"}).status, 2);
  EXPECT_EQ(run_ktq({"inspect", "--no-such-option", good.string()}).status, 2);
  EXPECT_EQ(run_ktq({}).status, 2);
  EXPECT_EQ(run_ktq({"--help"}).status, 0);
}

// Files that are no record at all are reported, one JSON line each.
TEST_F(KtqTest, InspectReportsForeignFiles) {
  fs::path huge = root_ / "huge.KTQ", folder = root_ / "folder.KTQ", bad_utf8 = root_ / "bad-utf8.KTQ";
  write_file(huge, "");
  fs::resize_file(huge, (size_t{64} << 20) + 1);  // sparse: no disk space needed
  fs::create_directory(folder);
  ktq_test::RecordPieces pieces;
  pieces.id = "<ID>\xC3</ID>";
  write_file(bad_utf8, ktq_test::build_record(pieces));
  const std::pair<fs::path, const char*> cases[] = {
      {huge, "too large"}, {folder, "not a regular file"}, {bad_utf8, "not well-formed XML"}};
  for (const auto& [path, finding] : cases) {
    Outcome run = run_ktq({"inspect", "--json", path.string()});
    EXPECT_EQ(run.status, 1) << path;
    json report = json::parse(run.out);
    EXPECT_EQ(report["ok"], false);
    EXPECT_NE(report["errors"].dump().find(finding), std::string::npos) << run.out;
  }
}

TEST_F(KtqTest, InspectTextNamesFileVerdictAndFinding) {
  fs::path good = root_ / "good.KTQ", empty = root_ / "empty.KTQ";
  write_file(good, ktq_test::build_record({}));
  write_file(empty, "");
  Outcome run = run_ktq({"inspect", good.string(), empty.string()});
  EXPECT_NE(run.out.find(good.string() + ": ok"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(empty.string() + ": FAILED\n  error: empty file"), std::string::npos) << run.out;
}

TEST_F(KtqTest, HelpShowsAnExampleForEachCommand) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"write", "--help"},
                                        {"inspect", "--help"},
                                        {"settings", "--help"},
                                        {"settings", "set", "--help"}}) {
    Outcome run = run_ktq(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Example"), std::string::npos) << args[0] << "\n" << run.out;
  }
}

// --- settings --------------------------------------------------------------

TEST_F(KtqTest, SettingsSetStoresRawBytes) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string bytes;
    const char* shown;  // part of `settings show` for the value
  };
  const uint64_t jan31 = 133'827'552'000'000'000;  // 2025-01-31T00:00:00Z
  std::string jan31_bytes;
  for (int n = 0; n < 8; ++n) jan31_bytes += static_cast<char>(jan31 >> (8 * n) & 0xFF);
  const Case cases[] = {
      {{"InstallDate", "2025-01-31"}, "InstallDate", jan31_bytes, "133827552000000000 = 2025-01-31T00:00:00Z"},
      {{"UnsupportMajor", "6"}, "UnsupportMajor", std::string("\x06\0\0\0", 4), "4 bytes  6"},
      {{"guid", "{AB}"}, "guid", std::string("{\0A\0B\0}\0\0\0", 10), "\"{AB}\""},
      {{"Other", "01ff", "--type", "binary"}, "Other", "\x01\xFF", "01FF"},
      {{"Wide", "5", "--type", "qword"}, "Wide", std::string("\x05\0\0\0\0\0\0\0", 8), "0500000000000000  number 5"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"settings", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome set = run_ktq(args);
    EXPECT_EQ(set.status, 0) << c.name << ": " << set.err;
    EXPECT_EQ(read_file(setting(c.name)), c.bytes) << c.name;
  }
  Outcome show = run_ktq({"settings", "show"});
  EXPECT_EQ(show.status, 0) << show.err;
  for (const Case& c : cases) EXPECT_NE(show.out.find(c.shown), std::string::npos) << c.shown << "\n" << show.out;

  Outcome unset = run_ktq({"settings", "unset", "UnsupportMajor"});
  EXPECT_EQ(unset.status, 0) << unset.err;
  EXPECT_FALSE(fs::exists(setting("UnsupportMajor")));
  EXPECT_TRUE(fs::exists(setting("guid")));
  EXPECT_EQ(run_ktq({"settings", "show"}).out.find("UnsupportMajor"), std::string::npos);
  Outcome again = run_ktq({"settings", "unset", "UnsupportMajor"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("UnsupportMajor"), std::string::npos) << again.err;
}

TEST_F(KtqTest, SettingsSetInstallDateNow) {
  // Reads the clock in the unit InstallDate is stored in: nanoseconds since 1970 divided by 100,
  // plus the ticks from 1601 to 1970. The Unix epoch itself gives 116444736000000000.
  auto ticks = [] {
    auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count();
    return static_cast<uint64_t>(ns / 100) + 116'444'736'000'000'000;  // 1601 to 1970
  };
  // The clock is read on both sides of the run, so the stored time must fall between the two
  // without any tolerance. A value cut down to whole seconds would normally come out below
  // `before`.
  uint64_t before = ticks();
  Outcome run = run_ktq({"settings", "set", "InstallDate", "now"});
  uint64_t after = ticks();
  ASSERT_EQ(run.status, 0) << run.err;
  std::string bytes = read_file(setting("InstallDate"));
  // Must stop the test on failure, as the loop below indexes eight bytes.
  ASSERT_EQ(bytes.size(), 8u);
  uint64_t stored = 0;
  // Starts at the last byte, the most significant, and shifts it up as the lower ones follow.
  // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set all
  // the bits above it.
  for (int n = 7; n >= 0; --n) stored = stored << 8 | static_cast<unsigned char>(bytes[n]);
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, after);
}

TEST_F(KtqTest, SettingsRefusesBadNamesAndValues) {
  // Each refusal names what it refused.
  const std::pair<std::vector<std::string>, const char*> refused[] = {
      {{"set", "../escape", "1"}, "../escape"},
      {{"set", "a/b", "1"}, "a/b"},
      {{"set", "..", "1"}, ".."},
      {{"unset", "../x"}, "../x"},
      {{"set", "UnsupportMajor", "six"}, "UnsupportMajor"},
      {{"set", "X", "1", "--type", "float"}, "float"},
  };
  // Covers names that are paths, a value that is not a number and an unknown type. In the last
  // case X is no known name either, yet the message must mention "float". Status 2 marks a command
  // refused as given.
  for (const auto& [args, named] : refused) {
    std::vector<std::string> full = {"settings"};
    full.insert(full.end(), args.begin(), args.end());
    Outcome run = run_ktq(full);
    EXPECT_EQ(run.status, 2) << named << ": " << run.err;
    EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
  }
  // The settings live in etc/Kestrin/Zentor, so "../escape" would have landed here, one folder up.
  EXPECT_FALSE(fs::exists(root_ / "etc/Kestrin/escape"));
  EXPECT_FALSE(fs::exists(setting("UnsupportMajor")));
}

// --- write -----------------------------------------------------------------

TEST_F(KtqTest, WrittenRecordsInspectOk) {
  ASSERT_EQ(run_ktq({"settings", "set", "guid", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"}).status, 0);
  const std::string text = "Grüße aus dem Test ✓";
  for (bool ansi : {false, true}) {
    SCOPED_TRACE(ansi ? "WriteAppInfoA" : "WriteAppInfoW");
    std::vector<std::string> args = {"write", ansi ? "ansi.txt" : "wide.txt", text};
    if (ansi) args.push_back("--ansi");
    Outcome write = run_ktq(args);
    ASSERT_EQ(write.status, 0) << write.err;
    std::string path = lines_of(write.out).at(0);
    EXPECT_EQ(fs::path(path), root_ / "var/lib/KestrinZentor" / (ansi ? "ansi.KTQ" : "wide.KTQ"));

    Outcome inspect = run_ktq({"inspect", "--json", path});
    EXPECT_EQ(inspect.status, 0) << inspect.out;
    json report = json::parse(inspect.out);
    EXPECT_EQ(report["ok"], true) << inspect.out;
    EXPECT_EQ(report["payload"], text);
    EXPECT_EQ(report["id"], "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  }
}

TEST_F(KtqTest, WriteRefusedByTheGateExitsOne) {
  ASSERT_EQ(run_ktq({"settings", "set", "InstallDate", "2001-01-01"}).status, 0);
  Outcome write = run_ktq({"write", "late.txt", "text"});
  EXPECT_EQ(write.status, 1);
  EXPECT_NE(write.err.find("no record"), std::string::npos) << write.err;
  EXPECT_FALSE(fs::exists(root_ / "var/lib/KestrinZentor/late.KTQ"));
}

// --- a record written on Windows -------------------------------------------

// The Windows tests leave this record behind for the host to check.
TEST_F(KtqTest, InspectsTheRecordWrittenOnWindows) {
  const char* path = std::getenv("ZENTOR_WINDOWS_RECORD");
  // An empty variable counts as unset, and both skip the test. Once a path is given, a missing
  // file is a failure, so a Windows run that left no record does not go unnoticed.
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "ZENTOR_WINDOWS_RECORD is not set";
  ASSERT_TRUE(fs::is_regular_file(path)) << path << " does not exist; run the Windows tests first";
  Outcome run = run_ktq({"inspect", "--json", path});
  EXPECT_EQ(run.status, 0) << run.out;
  json report = json::parse(run.out);
  EXPECT_EQ(report["ok"], true) << run.out;
  // The text and id must equal what the Windows tests wrote, so a change to either there has to be
  // made here as well.
  EXPECT_EQ(report["payload"], u8"Grüße aus Wine ✓");
  EXPECT_EQ(report["id"], "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
}

}  // namespace
