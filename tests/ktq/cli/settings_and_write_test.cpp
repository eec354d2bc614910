// Runs the built ktq as a subprocess: settings, write, and the records the
// Windows tests leave. Inspect and collect have tests of their own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "ktq_runner.h"

namespace {

namespace fs = std::filesystem;
using ktq_test::KtqTest;
using ktq_test::lines_of;
using ktq_test::Outcome;
using ktq_test::read_file;
using ktq_test::write_file;
using nlohmann::json;

TEST_F(KtqTest, HelpShowsAnExampleForEachCommand) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"write", "--help"},
                                        {"inspect", "--help"},
                                        {"collect", "--help"},
                                        {"report", "--help"},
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
      {{"InstallDate", "2025-01-31"},
       "InstallDate",
       jan31_bytes,
       "133827552000000000 = 2025-01-31T00:00:00Z"},
      {{"UnsupportMajor", "6"}, "UnsupportMajor", std::string("\x06\0\0\0", 4), "4 bytes  6"},
      {{"guid", "{AB}"}, "guid", std::string("{\0A\0B\0}\0\0\0", 10), "\"{AB}\""},
      {{"unsupportminor", "01ff", "--type", "binary"},
       "UnsupportMinor",
       "\x01\xFF",
       "2 bytes  65281 (2 bytes 01FF"},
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
  for (const Case& c : cases)
    EXPECT_NE(show.out.find(c.shown), std::string::npos) << c.shown << "\n" << show.out;

  Outcome unset = run_ktq({"settings", "unset", "UnsupportMajor"});
  EXPECT_EQ(unset.status, 0) << unset.err;
  EXPECT_FALSE(fs::exists(setting("UnsupportMajor")));
  EXPECT_TRUE(fs::exists(setting("guid")));
  EXPECT_EQ(run_ktq({"settings", "show"}).out.find("UnsupportMajor"), std::string::npos);
  Outcome again = run_ktq({"settings", "unset", "UnsupportMajor"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("UnsupportMajor"), std::string::npos) << again.err;

  // --type overrides the default type of a known value.
  Outcome wide = run_ktq({"settings", "set", "UnsupportMajor", "5", "--type", "qword"});
  EXPECT_EQ(wide.status, 0) << wide.err;
  EXPECT_EQ(read_file(setting("UnsupportMajor")), std::string("\x05\0\0\0\0\0\0\0", 8));
  EXPECT_NE(run_ktq({"settings", "show"}).out.find("longer than 4 bytes: 0500000000000000"),
            std::string::npos);
}

// The registry matches value names in any letter case, so admins type them
// so: each is stored under the library's spelling, and a name the library
// does not read is refused with the list of those it does.
TEST_F(KtqTest, SettingsNamesAreMatchedRegardlessOfCase) {
  const std::pair<const char*, const char*> spellings[] = {{"installdate", "InstallDate"},
                                                           {"GUID", "guid"},
                                                           {"UNSUPPORTMAJOR", "UnsupportMajor"},
                                                           {"unsupportMinor", "UnsupportMinor"}};
  for (const auto& [typed, stored] : spellings) {
    std::string value = std::string(stored) == "InstallDate" ? "2025-01-31"
                        : std::string(stored) == "guid"      ? "{AB}"
                                                             : "6";
    Outcome set = run_ktq({"settings", "set", typed, value});
    EXPECT_EQ(set.status, 0) << typed << ": " << set.err;
    EXPECT_TRUE(fs::exists(setting(stored))) << typed;
    EXPECT_FALSE(fs::exists(setting(typed))) << typed;
  }
  EXPECT_EQ(read_file(setting("InstallDate")).size(), 8u)
      << "installdate was not stored as a qword";
  Outcome unset = run_ktq({"settings", "unset", "installDATE"});
  EXPECT_EQ(unset.status, 0) << unset.err;
  EXPECT_FALSE(fs::exists(setting("InstallDate")));

  for (const char* unknown : {"InstalDate", "Other", "guids"}) {
    Outcome refused = run_ktq({"settings", "set", unknown, "1"});
    EXPECT_EQ(refused.status, 2) << unknown;
    EXPECT_NE(
        refused.err.find(std::string("ktq: unknown value name \"") + unknown +
                         "\"; the library reads InstallDate, UnsupportMajor, UnsupportMinor, guid"),
        std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(setting(unknown))) << unknown;
  }

  // A stray file under another spelling is flagged by show and can be removed.
  write_file(setting("installdate"), std::string("x\0\0\0", 4));
  Outcome show = run_ktq({"settings", "show"});
  EXPECT_NE(show.out.find("warning: the library reads no value of this name (it reads InstallDate"),
            std::string::npos)
      << show.out;
  EXPECT_EQ(run_ktq({"settings", "unset", "installdate"}).status, 0);
  EXPECT_FALSE(fs::exists(setting("installdate")));
}

// Under root's usual umask 077 a value would be 0600 and every caller but
// root would lose it: set gives 0644 whatever the umask, and show flags a
// value that others cannot read.
TEST_F(KtqTest, SettingsAreReadableByAllWhateverTheUmask) {
  mode_t before = umask(077);
  Outcome set = run_ktq({"settings", "set", "UnsupportMajor", "7"});
  Outcome replaced = run_ktq({"settings", "set", "guid", "{AB}"});
  umask(before);
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  for (const char* name : {"UnsupportMajor", "guid"}) {
    EXPECT_EQ(fs::status(setting(name)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read)
        << name;
  }
  Outcome unprivileged = run_ktq_unprivileged({"settings", "show"});
  EXPECT_NE(unprivileged.out.find("\"{AB}\""), std::string::npos)
      << unprivileged.out << unprivileged.err;
  EXPECT_EQ(run_ktq({"settings", "show"}).out.find("warning"), std::string::npos);

  fs::permissions(setting("guid"), fs::perms::owner_read | fs::perms::owner_write);
  Outcome show = run_ktq({"settings", "show"});
  EXPECT_NE(show.out.find("warning: mode 0600: not readable by all"), std::string::npos)
      << show.out;
  // A value made 0600 by hand is opened to all again when it is set.
  ASSERT_EQ(run_ktq({"settings", "set", "guid", "{CD}"}).status, 0);
  EXPECT_TRUE((fs::status(setting("guid")).permissions() & fs::perms::others_read) !=
              fs::perms::none);

  // A value that cannot be read is named with the system's reason.
  fs::permissions(setting("guid"), fs::perms::none);
  Outcome unreadable = run_ktq_unprivileged({"settings", "show"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(
      unreadable.err.find("ktq: cannot read " + setting("guid").string() + ": Permission denied"),
      std::string::npos)
      << unreadable.err;
}

TEST_F(KtqTest, SettingsSetInstallDateNow) {
  auto ticks = [] {
    auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count();
    return static_cast<uint64_t>(ns / 100) + 116'444'736'000'000'000;  // 1601 to 1970
  };
  uint64_t before = ticks();
  Outcome run = run_ktq({"settings", "set", "InstallDate", "now"});
  uint64_t after = ticks();
  ASSERT_EQ(run.status, 0) << run.err;
  std::string bytes = read_file(setting("InstallDate"));
  ASSERT_EQ(bytes.size(), 8u);
  uint64_t stored = 0;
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
  for (const auto& [args, named] : refused) {
    std::vector<std::string> full = {"settings"};
    full.insert(full.end(), args.begin(), args.end());
    Outcome run = run_ktq(full);
    EXPECT_EQ(run.status, 2) << named << ": " << run.err;
    EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(root_ / "etc/Kestrin/escape"));
  EXPECT_FALSE(fs::exists(setting("UnsupportMajor")));
}

// --- write -----------------------------------------------------------------

TEST_F(KtqTest, WrittenRecordsInspectOk) {
  ASSERT_EQ(run_ktq({"settings", "set", "guid", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"}).status,
            0);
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

// Each rule that refuses a record is named, with its facts. The posix port
// always knows its system's version and family, so those two gate reasons
// cannot be reached here.
TEST_F(KtqTest, WriteSaysWhyNoRecordWasWritten) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> settings;  // `settings` argument lists run first
    std::string name;
    std::vector<std::string> reason;  // parts of the stderr line, in order
  };
  const std::string data = (root_ / "var/lib/KestrinZentor").string();
  const std::string long_name(300, 'x');
  const Case cases[] = {
      {"window closed",
       {{"set", "InstallDate", "2001-01-01"}},
       "a.txt",
       {"the collection window has closed: installed 2001-01-01T00:00:00Z, ", " days ago, ",
        "within 1440 days"}},
      {"install date ahead of the clock",
       {{"set", "InstallDate", "2100-01-01"}},
       "a.txt",
       {"the install date 2100-01-01T00:00:00Z lies after the clock's "}},
      {"version cut-off",
       {{"set", "UnsupportMajor", "1"}, {"set", "UnsupportMinor", "5"}},
       "a.txt",
       {"the system's version ", " is at or above the cut-off 1.5"}},
      {"empty name", {}, "", {"the name is refused: the name is empty"}},
      {"rooted name",
       {},
       "//server/x",
       {"the name is refused: the name starts with two separators"}},
      {"drive", {}, "c:x.txt", {"the name is refused: the name holds a ':'"}},
      {"dot component", {}, "sub/../../x", {"the name is refused: a component starts with \"..\""}},
      {"device", {}, "nul.txt", {"the name is refused: a component is a device name"}},
      {"trailing dot",
       {},
       "sub./x.txt",
       {"the name is refused: a folder component ends in a dot or a space"}},
      {"empty component", {}, "sub/", {"the name is refused: the name ends in a separator"}},
      {"too long", {}, long_name, {"the name is refused: the name is too long"}},
      {"missing subfolder",
       {},
       "nosuch/x.txt",
       {"the record could not be written: " + data + "/nosuch: No such file or directory"}},
      {"a folder in the way",
       {},
       "taken.txt",
       {"the record could not be written: " + data +
        "/taken.KTQ exists and is not a regular file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "etc");
    fs::remove_all(root_ / "var");
    fs::create_directories(root_ / "var/lib/KestrinZentor/taken.KTQ");
    ASSERT_EQ(run_ktq({"settings", "set", "InstallDate", "now"}).status, 0);
    for (const std::vector<std::string>& args : c.settings) {
      std::vector<std::string> full = {"settings"};
      full.insert(full.end(), args.begin(), args.end());
      ASSERT_EQ(run_ktq(full).status, 0);
    }
    Outcome write = run_ktq({"write", c.name, "text"});
    EXPECT_EQ(write.status, 1);
    EXPECT_EQ(write.out, "");
    EXPECT_EQ(write.err.rfind("ktq: no record was written for " + c.name + ": ", 0), 0u)
        << write.err;
    size_t at = 0;
    for (const std::string& part : c.reason) {
      at = write.err.find(part, at);
      ASSERT_NE(at, std::string::npos) << "wanted \"" << part << "\" in " << write.err;
    }
    EXPECT_EQ(lines_of(write.err).size(), 1u) << write.err;
  }
  EXPECT_FALSE(fs::exists(root_ / "var/lib/KestrinZentor/a.KTQ"));
}

TEST_F(KtqTest, WriteExplainsUnreadableSettings) {
  // A value that exists but cannot be read closes the gate.
  fs::create_directories(setting("InstallDate"));
  Outcome write = run_ktq({"write", "a.txt", "text"});
  EXPECT_EQ(write.status, 1);
  EXPECT_NE(write.err.find("the settings in " + (root_ / "etc/Kestrin/Zentor").string() +
                           " exist but cannot be read"),
            std::string::npos)
      << write.err;
}

TEST_F(KtqTest, SettingsShowSaysWhetherCollectionIsAllowedNow) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{},
       {"collection allowed now: yes: no InstallDate is stored, so no time window applies; "
        "the system's version ",
        " is below the cut-off 9999.0\n"}},
      {{"InstallDate", "now"},
       {"collection allowed now: yes: installed ", ", 0 days ago (the limit is 1440 days)"}},
      {{"InstallDate", "2001-01-01"},
       {"collection allowed now: no: the collection window has closed: installed "
        "2001-01-01T00:00:00Z"}},
      {{"UnsupportMajor", "2"},
       {"collection allowed now: no: the system's version ", "at or above the cut-off 2.0"}},
  };
  for (const auto& [set, parts] : cases) {
    fs::remove_all(root_ / "etc");
    if (!set.empty()) {
      ASSERT_EQ(run_ktq({"settings", "set", set[0], set[1]}).status, 0);
    }
    Outcome show = run_ktq({"settings", "show"});
    EXPECT_EQ(show.status, 0) << show.err;
    size_t at = 0;
    for (const std::string& part : parts) {
      at = show.out.find(part, at);
      ASSERT_NE(at, std::string::npos) << "wanted \"" << part << "\" in\n" << show.out;
    }
  }
}

// --- a record written on Windows -------------------------------------------

// The Windows tests leave this record behind for the host to check.
TEST_F(KtqTest, InspectsTheRecordWrittenOnWindows) {
  const char* path = std::getenv("ZENTOR_WINDOWS_RECORD");
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "ZENTOR_WINDOWS_RECORD is not set";
  ASSERT_TRUE(fs::is_regular_file(path)) << path << " does not exist; run the Windows tests first";
  Outcome run = run_ktq({"inspect", "--json", path});
  EXPECT_EQ(run.status, 0) << run.out;
  json report = json::parse(run.out);
  EXPECT_EQ(report["ok"], true) << run.out;
  EXPECT_EQ(report["payload"], u8"Grüße aus Wine ✓");
  EXPECT_EQ(report["id"], "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
}

}  // namespace
