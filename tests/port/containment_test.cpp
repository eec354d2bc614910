// The port's library as an attacker and a faulty machine would try it: names
// that would leave the data folder, links planted below it, settings and
// locale files that are links, FIFOs or folders, and a root that is missing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "hostile_names.h"
#include "crypto_primitives.h"
#include "scratch_machine.h"
#include "test_hex.h"
#include "zentor/appinfo.h"

namespace fs = std::filesystem;

namespace {

const uint64_t kTicksPerSecond = 10000000ull;
const uint64_t kSecondsTo1970 = 11644473600ull;
const uint64_t kDay = 86400 * kTicksPerSecond;

uint64_t file_time_now() {
  return (static_cast<uint64_t>(time(nullptr)) + kSecondsTo1970) * kTicksPerSecond;
}

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Containment : public ScratchMachine {
 protected:
  void SetUp() override {
    ScratchMachine::SetUp();
    write_setting("InstallDate", little_endian(file_time_now() - kDay, 8));
    fs::create_directories(data_folder());
  }
  fs::path data_folder() const { return root() / "var/lib/KestrinZentor"; }
  // Every file and link anywhere on the scratch machine, and any record in
  // the folder that holds the machine, so that an escape anywhere is seen.
  std::set<std::string> everything() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root()))
      if (!entry.is_directory() || entry.is_symlink()) names.insert(entry.path().string());
    for (const auto& entry : fs::directory_iterator(root().parent_path()))
      if (entry.path().extension() == ".KTQ") names.insert(entry.path().string());
    return names;
  }
  std::set<std::string> added_since(const std::set<std::string>& before) const {
    std::set<std::string> added;
    for (const std::string& name : everything())
      if (before.count(name) == 0) added.insert(name);
    return added;
  }
};

TEST_F(Containment, HostileNamesWriteNothingAnywhere) {
  std::set<std::string> before = everything();
  for (const HostileNameCase& c : kHostileNames)
    EXPECT_EQ(WriteAppInfoW(c.name.c_str(), nullptr, u"escaped"), 0) << Narrow(c.name);
  for (const char* name : {"..ansi", "...\\x", "sub\\..x", "CON", "a.b/../c"})
    EXPECT_EQ(WriteAppInfoA(name, "", "escaped"), 0) << name;
  EXPECT_EQ(added_since(before), std::set<std::string>{});
}

// Names that the system's join keeps inside give their records there.
TEST_F(Containment, LeadingSeparatorDotAndDoubledSeparatorsStayInside) {
  fs::create_directories(data_folder() / "sub");
  struct Row {
    const char16_t* name;
    const char* record;
  } rows[] = {{u".\\setup.xml", "setup.KTQ"}, {u"./dot.xml", "dot.KTQ"},
              {u"\\lead.xml", "lead.KTQ"},   {u"/slash.xml", "slash.KTQ"},
              {u"sub\\.\\x.xml", "sub/x.KTQ"}, {u"sub\\\\y.xml", "sub/y.KTQ"}};
  std::set<std::string> before = everything();
  std::set<std::string> expected;
  for (const Row& row : rows) {
    EXPECT_EQ(WriteAppInfoW(row.name, nullptr, u"inside"), 1) << row.record;
    expected.insert((data_folder() / row.record).string());
  }
  EXPECT_EQ(added_since(before), expected);
}

// Both separators name subfolders, as on Windows, and the deepest record
// path that fits 259 units is written.
TEST_F(Containment, BothSeparatorsNameSubfoldersAndDeepPathsFit) {
  fs::create_directories(data_folder() / "sub/deeper");
  fs::create_directories(data_folder() / "dir.x");
  ASSERT_EQ(WriteAppInfoW(u"sub\\x.xml", nullptr, u"a"), 1);
  ASSERT_EQ(WriteAppInfoW(u"sub/deeper\\y", nullptr, u"b"), 1);
  ASSERT_EQ(WriteAppInfoW(u"dir.x\\file", nullptr, u"c"), 1);
  EXPECT_TRUE(fs::is_regular_file(data_folder() / "sub/x.KTQ"));
  EXPECT_TRUE(fs::is_regular_file(data_folder() / "sub/deeper/y.KTQ"));
  EXPECT_TRUE(fs::is_regular_file(data_folder() / "dir.x/file.KTQ"));
  EXPECT_FALSE(fs::exists(data_folder() / "dir.KTQ"));

  const size_t base = data_folder().string().size() + 1;
  ASSERT_LT(base + 40, 259u) << "the scratch root is too deep for this test";
  std::string folder(200 - base, 'd');
  fs::create_directories(data_folder() / folder);
  struct Row {
    size_t record_path;
    int result;
  } rows[] = {{241, 1}, {255, 1}, {259, 1}, {260, 0}};
  for (const Row& row : rows) {
    std::string leaf(row.record_path - base - folder.size() - 1 - 4, 'r');
    std::u16string name = to_u16(folder + "/" + leaf + ".txt");
    EXPECT_EQ(WriteAppInfoW(name.c_str(), nullptr, u"deep"), row.result) << row.record_path;
    EXPECT_EQ(fs::exists(data_folder() / folder / (leaf + ".KTQ")), row.result == 1);
  }
  for (const auto& entry : fs::directory_iterator(data_folder() / folder))
    EXPECT_EQ(entry.path().extension(), ".KTQ") << "a temporary file was left";
}

// A link anywhere below the data folder is never followed; the target stays
// untouched and the call returns 0. A link at the record's own name is
// replaced, not written through.
TEST_F(Containment, PlantedLinksAreNotFollowed) {
  fs::path outside = root() / "outside";
  fs::create_directories(outside / "KestrinZentor");
  write_file("outside/target.KTQ", "precious");
  struct Row {
    const char* name;
    std::u16string call;
    void (*plant)(const fs::path& data, const fs::path& outside);
    int result;
  } rows[] = {
      {"subfolder", u"sub/x.xml",
       [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o, d / "sub"); }, 0},
      {"nested subfolder", u"real/sub/x.xml",
       [](const fs::path& d, const fs::path& o) {
         fs::create_directories(d / "real");
         fs::create_directory_symlink(o, d / "real/sub");
       }, 0},
      {"record name", u"target.xml",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "target.KTQ", d / "target.KTQ"); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.plant(data_folder(), outside);
    std::set<std::string> before = everything();
    EXPECT_EQ(WriteAppInfoW(row.call.c_str(), nullptr, u"x"), row.result);
    EXPECT_EQ(content_of(outside / "target.KTQ"), "precious");
    EXPECT_FALSE(fs::exists(outside / "x.KTQ"));
    for (const std::string& added : added_since(before))
      EXPECT_EQ(added.rfind(data_folder().string(), 0), 0u) << added;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data_folder() / "target.KTQ")));
  // The data folder itself as a link.
  fs::remove_all(data_folder());
  fs::create_directory_symlink(outside / "KestrinZentor", data_folder());
  EXPECT_EQ(WriteAppInfoW(u"x.xml", nullptr, u"x"), 0);
  EXPECT_TRUE(fs::is_empty(outside / "KestrinZentor"));
}

// A settings value that is there but cannot be read closes the gate when the
// gate reads it; the ID only becomes empty. Nothing ever blocks.
TEST_F(Containment, UnreadableSettingsCloseTheGateAndNothingBlocks) {
  const fs::path key = root() / "etc/Kestrin/Zentor";
  const fs::path elsewhere = root() / "elsewhere";
  write_file("elsewhere", little_endian(file_time_now() - 3000 * kDay, 8));
  struct Kind {
    const char* name;
    void (*plant)(const fs::path& value, const fs::path& elsewhere);
  } kinds[] = {
      {"absent", [](const fs::path&, const fs::path&) {}},
      {"link", [](const fs::path& v, const fs::path& e) { fs::create_symlink(e, v); }},
      {"fifo", [](const fs::path& v, const fs::path&) { ASSERT_EQ(mkfifo(v.c_str(), 0666), 0); }},
      {"directory", [](const fs::path& v, const fs::path&) { fs::create_directories(v); }},
  };
  for (const char* value : {"InstallDate", "UnsupportMajor", "UnsupportMinor", "guid"}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(value) + " " + kind.name);
      fs::remove_all(key);
      fs::create_directories(key);
      if (std::string(value) != "InstallDate")
        write_setting("InstallDate", little_endian(file_time_now() - kDay, 8));
      kind.plant(key / value, elsewhere);
      bool absent = std::string(kind.name) == "absent";
      bool gate_value = std::string(value) != "guid";
      int expected = absent || !gate_value ? 1 : 0;
      EXPECT_EQ(WriteAppInfoW(u"settings.xml", nullptr, u"x"), expected);
      if (expected == 1) {
        std::string record = content_of(data_folder() / "settings.KTQ");
        EXPECT_NE(record.find("<ID></ID>"), std::string::npos) << record;
      }
      fs::remove(data_folder() / "settings.KTQ");
    }
  }
  // The whole key as a FIFO, and the locale files as FIFOs.
  fs::remove_all(key);
  ASSERT_EQ(mkfifo(key.c_str(), 0666), 0);
  EXPECT_EQ(WriteAppInfoW(u"settings.xml", nullptr, u"x"), 0);
  fs::remove(key);
  fs::create_directories(root() / "etc/default");
  ASSERT_EQ(mkfifo((root() / "etc/locale.conf").c_str(), 0666), 0);
  ASSERT_EQ(mkfifo((root() / "etc/default/locale").c_str(), 0666), 0);
  EXPECT_EQ(WriteAppInfoW(u"locale.xml", nullptr, u"x"), 1);
  EXPECT_NE(content_of(data_folder() / "locale.KTQ").find("<Locale>1033</Locale>"),
            std::string::npos);
}

TEST_F(Containment, ARootThatDoesNotExistIsNotCreated) {
  fs::path mistyped = root() / "mistyped-root";
  ScopedEnv env("ZENTOR_ROOT", mistyped.c_str());
  EXPECT_EQ(WriteAppInfoW(u"x.xml", nullptr, u"x"), 0);
  EXPECT_FALSE(fs::exists(mistyped));
  // Below an existing root the missing folders are still made.
  fs::create_directories(mistyped);
  EXPECT_EQ(WriteAppInfoW(u"x.xml", nullptr, u"x"), 1);
  EXPECT_TRUE(fs::is_regular_file(mistyped / "var/lib/KestrinZentor/x.KTQ"));
}

}  // namespace

namespace {

// Header, footer and SUM agree: the file is one writer's whole record.
bool IsWholeRecord(const std::string& file) {
  static const std::string kStart =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><KestrinLumoApplication SUM=\"";
  static const std::string kFooter = "</KestrinLumoApplication>";
  const size_t header = kStart.size() + 32 + 2;
  if (file.size() < header + kFooter.size() || file.compare(0, kStart.size(), kStart) != 0 ||
      file.compare(file.size() - kFooter.size(), kFooter.size(), kFooter) != 0)
    return false;
  std::string body = file.substr(header, file.size() - header - kFooter.size());
  uint8_t digest[16];
  if (!md5_digest(body.data(), body.size(), digest)) return false;
  return file.substr(kStart.size(), 32) == HexOf(digest, sizeof digest);
}

class KilledWriters : public Containment {};

}  // namespace

// Writers killed at random moments never leave a torn record, and what they
// leave behind is gone after the next call once it is old enough.
TEST_F(KilledWriters, LeaveWholeRecordsAndNoTemporaryFileForLong) {
  const std::u16string text(32 * 1024, u'k');
  std::mt19937 random(20261223);
  int kills = 0;
  for (; kills < 300; ++kills) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) WriteAppInfoW(u"killed.xml", nullptr, text.c_str());
    }
    timespec pause{0, static_cast<long>(random() % 3000000)};
    nanosleep(&pause, nullptr);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  size_t temporary = 0;
  for (const auto& entry : fs::directory_iterator(data_folder())) {
    std::string name = entry.path().filename().string();
    if (name.rfind("~ktq", 0) == 0) {
      ++temporary;
    } else {
      EXPECT_EQ(name, "killed.KTQ");
      EXPECT_TRUE(IsWholeRecord(content_of(entry.path()))) << name;
    }
  }
  std::cout << "[ figures  ] " << kills << " kills left " << temporary
            << " temporary files\n";
  // Time passes: the folder and everything in it are a minute old.
  for (const auto& entry : fs::directory_iterator(data_folder())) {
    timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, data_folder().c_str(), times, 0), 0);
  ASSERT_EQ(WriteAppInfoW(u"killed.xml", nullptr, u"after the storm"), 1);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(data_folder()))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"killed.KTQ"});
  EXPECT_TRUE(IsWholeRecord(content_of(data_folder() / "killed.KTQ")));
}
