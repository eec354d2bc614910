// How ktq ends a run whose output could not be written, or that was given
// nothing to do: never with a success it did not have.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "ktq_runner.h"
#include "record_builder.h"
#include "record_report.h"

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

// Inputs that name no record file are a mistake until said otherwise: an
// empty folder, a folder of other files, an empty list.
TEST_F(KtqTest, NoRecordsAtAllIsAUsageError) {
  fs::create_directories(root_ / "empty");
  fs::create_directories(root_ / "others");
  write_file(root_ / "others/notes.txt", "not a record");
  write_file(root_ / "empty.list", "");
  std::string db = (root_ / "fleet.db").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const Case cases[] = {
      {{"inspect", (root_ / "empty").string()}, std::nullopt},
      {{"inspect", "--json", (root_ / "others").string()}, std::nullopt},
      {{"inspect", "-"}, std::string()},
      {{"inspect", "--files-from", (root_ / "empty.list").string()}, std::nullopt},
      {{"collect", db, (root_ / "empty").string()}, std::nullopt},
  };
  for (const Case& c : cases) {
    Outcome refused = run_ktq(c.args, c.input);
    EXPECT_EQ(refused.status, 2) << c.args[1];
    EXPECT_EQ(refused.out, "") << c.args[1];
    EXPECT_EQ(refused.err,
              "ktq: no record files found in the inputs; --allow-empty accepts that; "
              "see ktq " +
                  c.args[0] + " --help\n")
        << c.args[1];
    EXPECT_FALSE(fs::exists(db)) << "a refused collect made its database";
    std::vector<std::string> allowed_args = c.args;
    allowed_args.insert(allowed_args.begin() + 1, "--allow-empty");
    Outcome allowed = run_ktq(allowed_args, c.input);
    EXPECT_EQ(allowed.status, 0) << c.args[1] << ": " << allowed.err;
  }
}

// A name that is not UTF-8 (or holds a line break) is carried exactly where
// text cannot carry it: file_bytes in JSON and CSV, and raw paths ended by
// NUL with -l -0; -l alone escapes names as text output does.
TEST_F(KtqTest, HostileNamesCanBeFedBack) {
  fs::path set = root_ / "set";
  fs::create_directory(set);
  const std::string latin1 = "caf\xE9.KTQ", broken_line = "two\nlines.KTQ";
  std::string damaged = ktq_test::build_record({});
  damaged[damaged.find("{0F1E") + 1] ^= 0x01;
  write_file(set / latin1, damaged);
  write_file(set / broken_line, damaged);
  write_file(set / "good.KTQ", ktq_test::build_record({}));
  const std::string dir = set.string() + "/";

  Outcome json_run = run_ktq({"inspect", "--json", set.string()});
  std::vector<std::string> lines = ktq_test::lines_of(json_run.out);
  ASSERT_EQ(lines.size(), 3u) << json_run.out;
  nlohmann::json first = nlohmann::json::parse(lines[0]);  // "caf\xE9" sorts first
  EXPECT_EQ(first["file"], dir + "caf\uFFFD.KTQ");
  ASSERT_TRUE(first["file_bytes"].is_string());
  EXPECT_EQ(first["file_bytes"], ktq::base64(dir + latin1));
  for (size_t n = 1; n < 3; ++n)
    EXPECT_TRUE(nlohmann::json::parse(lines[n])["file_bytes"].is_null()) << lines[n];

  Outcome csv = run_ktq({"inspect", "--csv", set.string()});
  EXPECT_NE(csv.out.find("," + ktq::base64(dir + latin1) + ","), std::string::npos) << csv.out;

  Outcome listed = run_ktq({"inspect", "-l0", set.string()});
  EXPECT_EQ(listed.status, 1) << listed.err;
  EXPECT_EQ(listed.out,
            dir + latin1 + std::string(1, '\0') + dir + broken_line + std::string(1, '\0'));
  // The list goes back in as it came out.
  Outcome again = run_ktq({"inspect", "-0", "-l", "-"}, listed.out);
  EXPECT_EQ(again.out, listed.out);

  Outcome escaped = run_ktq({"inspect", "--files-with-findings", set.string()});
  EXPECT_EQ(escaped.status, 1);
  EXPECT_EQ(escaped.out, dir + "caf\\xE9.KTQ\n" + dir + "two\\nlines.KTQ\n");
}

// The parser's own words: -V, "ktq help", and usage errors as one lower-case
// line that names the help of the command at fault and, for a near miss, the
// word that was meant.
TEST_F(KtqTest, UsageErrorsPointAtTheRightHelp) {
  write_file(root_ / "a.KTQ", ktq_test::build_record({}));
  std::string a = (root_ / "a.KTQ").string();
  Outcome version = run_ktq({"--version"});
  Outcome short_version = run_ktq({"-V"});
  EXPECT_EQ(short_version.status, 0);
  EXPECT_EQ(short_version.out, version.out);
  EXPECT_EQ(version.out.rfind("ktq ", 0), 0u) << version.out;

  const std::vector<std::vector<std::string>> same_help[] = {
      {{"help"}, {"--help"}},
      {{"help", "inspect"}, {"inspect", "--help"}},
      {{"help", "settings", "set"}, {"settings", "set", "--help"}},
  };
  for (const auto& pair : same_help) {
    Outcome asked = run_ktq(pair[0]);
    EXPECT_EQ(asked.status, 0) << pair[0].back();
    EXPECT_EQ(asked.out, run_ktq(pair[1]).out) << pair[0].back();
    EXPECT_NE(asked.out.find("Usage:"), std::string::npos);
  }

  fs::create_directory(root_ / "empty");
  const std::string empty = (root_ / "empty").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the whole line
    int status = 2;
  };
  const Case cases[] = {
      {{"collect", "x.db"},
       "ktq: collect needs a PATH, - or --files-from FILE; see ktq collect --help"},
      {{"collect", empty},
       "ktq: collect needs the database first, then a PATH, - or --files-from FILE: " + empty +
           " is a folder or record file, not a database; see ktq collect --help"},
      {{"collect", a},
       "ktq: collect needs the database first, then a PATH, - or --files-from FILE: " + a +
           " is a folder or record file, not a database; see ktq collect --help"},
      {{"inspect"}, "ktq: inspect needs a PATH, - or --files-from FILE; see ktq inspect --help"},
      {{"inspect", empty},
       "ktq: no record files found in the inputs; --allow-empty accepts that; see ktq inspect "
       "--help"},
      {{"inspect", "--csv", "-l", a},
       "ktq: --csv cannot be combined with --files-with-findings; see ktq inspect --help"},
      {{"inspect", "--csv", "--summary", a},
       "ktq: --csv cannot be combined with --summary or --summary-only; see ktq inspect --help"},
      {{"write", "name", "\xFF"},
       "ktq: the TEXT argument is not valid UTF-8; see ktq write --help"},
      {{"settings", "set", "Colour", "1"},
       "ktq: unknown value name \"Colour\"; the library reads InstallDate, UnsupportMajor, "
       "UnsupportMinor, guid; see ktq settings set --help"},
      {{"settings", "set", "a/b", "1"},
       "ktq: value name \"a/b\" contains '/'; see ktq settings set --help"},
      {{"settings", "set", "UnsupportMajor", "six\x1b]0;X\x07"},
       "ktq: value \"six\\u001B]0;X\\u0007\" for UnsupportMajor is not a 32-bit unsigned "
       "number; see ktq settings set --help"},
      {{"settings", "unset", "x..y"},
       "ktq: value name \"x..y\" contains \"..\"; see ktq settings unset --help"},
      // Not a usage error, but a name on the terminal all the same.
      {{"settings", "unset", "guid\x1b]0;X\x07"},
       "ktq: guid\\x1B]0;X\\x07 is not set (no file " + root_.string() +
           "/etc/Kestrin/Zentor/guid\\x1B]0;X\\x07)",
       1},
      {{"inspect", "--jsn", a},
       "ktq: the following argument was not expected: --jsn (did you mean --json?); see ktq "
       "inspect --help"},
      {{"collect", "--stric", "x.db", a},
       "ktq: the following argument was not expected: --stric (did you mean --strict?); see ktq "
       "collect --help"},
      {{"inspcet", a},
       "ktq: unknown subcommand \"inspcet\" (did you mean inspect?); see ktq --help"},
      {{"help", "bogus"}, "ktq: unknown subcommand \"bogus\"; see ktq --help"},
      {{"settings"}, "ktq: a subcommand is required; see ktq settings --help"},
      {{"settings", "set"}, "ktq: NAME is required; see ktq settings set --help"},
      {{"inspect", "--jobs", "0", a},
       "ktq: --jobs: Value 0 not in range 1 to 1024; see ktq inspect --help"},
  };
  for (const Case& c : cases) {
    Outcome run = run_ktq(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
