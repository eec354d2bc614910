// Paths, the data-folder creation and record files of the posix backend.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <fcntl.h>
#include <time.h>

#include "platform/platform.h"
#include "scratch_machine.h"

namespace fs = std::filesystem;

namespace {

// Checks the platform layer's path, folder and record-file calls, mostly against real files and
// links planted below a scratch root. What the calls leave on disk is read back with
// std::filesystem and lstat, so a return code alone does not pass a test. A record takes one path:
// open its folder, create a temporary file there, write, then commit it under a name or discard
// it. The path tests instead work on plain buffers and pin down the 259-unit limit.
std::u16string wide(const fs::path& path) { return to_u16(path.string()); }

// Because of lstat a link is reported as itself, not as its target. A path that cannot be examined
// gives 0, which matches no mode expected here. The mask drops the file type but keeps the setuid,
// setgid and sticky bits, so an expected 0777 also shows that those are clear.
mode_t mode_of(const fs::path& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so the tests
// compare with text that is not empty.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppData : public ScratchMachine {};

TEST_F(AppData, IsVarLibUnderTheRoot) {
  char16_t path[PLAT_PATH_CAPACITY];
  ASSERT_EQ(plat_common_app_data(path), 1);
  EXPECT_EQ(std::u16string(path), wide(root() / "var/lib"));
  {
    // A root that ends in a slash must give the same path as one without, not a doubled separator.
    ScopedEnv slash("ZENTOR_ROOT", (root().string() + "/").c_str());
    ASSERT_EQ(plat_common_app_data(path), 1);
    EXPECT_EQ(std::u16string(path), wide(root() / "var/lib"));
  }
  {
    ScopedEnv unset("ZENTOR_ROOT", "");
    ASSERT_EQ(plat_common_app_data(path), 1);
    EXPECT_EQ(std::u16string(path), u"/var/lib");
  }
  {
    // A relative root is passed on as it stands, not resolved against the working directory.
    ScopedEnv relative("ZENTOR_ROOT", "machine");
    ASSERT_EQ(plat_common_app_data(path), 1);
    EXPECT_EQ(std::u16string(path), u"machine/var/lib");
  }
}

TEST_F(AppData, FailsWhenTheRootLeavesNoRoom) {
  char16_t path[PLAT_PATH_CAPACITY];
  // "/" + 250 + "/var/lib" is 259 units, the most that fits.
  std::string fits = "/" + std::string(250, 'r');
  ScopedEnv longest("ZENTOR_ROOT", fits.c_str());
  ASSERT_EQ(plat_common_app_data(path), 1);
  EXPECT_EQ(std::u16string(path).size(), 259u);
  // One more unit makes 260 and leaves no place for the terminator, so the call must fail rather
  // than return a shortened path.
  ScopedEnv too_long("ZENTOR_ROOT", (fits + "r").c_str());
  EXPECT_EQ(plat_common_app_data(path), 0);
}

TEST(PathAppend, JoinsWithOneSeparator) {
  struct Case {
    std::u16string path, more, joined;
  };
  // A slash at the end of the first part or at the start of the second serves as the one
  // separator. Slashes inside the second part are kept, as in a and sub/app.xml giving
  // a/sub/app.xml.
  const Case cases[] = {
      {u"/var/lib", u"KestrinZentor", u"/var/lib/KestrinZentor"},
      {u"/var/lib/", u"KestrinZentor", u"/var/lib/KestrinZentor"},
      {u"a", u"/b", u"a/b"},
      {u"", u"b", u"b"},
      {u"a", u"sub/app.xml", u"a/sub/app.xml"},
  };
  for (const Case& c : cases) {
    char16_t path[PLAT_PATH_CAPACITY] = {};
    // The + 1 copies the terminator too, and the factor turns units into the bytes memcpy counts.
    // The append then works in place, so the buffer needs its full capacity.
    std::memcpy(path, c.path.c_str(), (c.path.size() + 1) * sizeof(char16_t));
    ASSERT_EQ(plat_path_append(path, c.more.c_str()), 1);
    EXPECT_EQ(std::u16string(path), c.joined);
  }
}

TEST(PathAppend, FailsWhenTheResultWouldNotFit) {
  char16_t path[PLAT_PATH_CAPACITY] = {};
  std::u16string base(250, u'a');
  std::memcpy(path, base.c_str(), (base.size() + 1) * sizeof(char16_t));
  // 250 + '/' + 8 = 259 units and the terminator: exactly full.
  ASSERT_EQ(plat_path_append(path, u"12345678"), 1);
  EXPECT_EQ(std::u16string(path).size(), 259u);
  // The first append changed the buffer, so the base is put back. Now 250 + 1 + 9 is 260 units,
  // one too many.
  std::memcpy(path, base.c_str(), (base.size() + 1) * sizeof(char16_t));
  EXPECT_EQ(plat_path_append(path, u"123456789"), 0);
}

TEST(PathExtension, IsTheLastDotOfTheFinalComponent) {
  struct Case {
    std::u16string path, extension;
  };
  // A dot counts only in the final component and only when no space follows it: "a.b c" has no
  // extension, while "a b.c" has ".c". A leading dot counts as well, so .hidden is extension from
  // end to end.
  const Case cases[] = {
      {u"a.b.c", u".c"},          {u"app", u""},
      {u".hidden", u".hidden"},   {u"dir.x/file", u""},
      {u"a.b c", u""},            {u"a b.c", u".c"},
      {u"/v/l/app.xml", u".xml"}, {u"dir/.hidden", u".hidden"},
      {u"trailing.", u"."},
  };
  for (const Case& c : cases) {
    std::u16string path = c.path;
    // The result points into the given buffer, at the dot or, without an extension, at the
    // terminator. Both bounds are checked first, because the pointer is read as a string
    // afterwards.
    char16_t* extension = plat_path_extension(path.data());
    ASSERT_GE(extension, path.data());
    ASSERT_LE(extension, path.data() + path.size());
    EXPECT_EQ(std::u16string(extension), c.extension);
  }
}

class Folders : public ScratchMachine {};

TEST_F(Folders, PathKindFollowsLinks) {
  fs::create_directories(root() / "dir");
  write_file("file", "x");
  fs::create_directory_symlink(root() / "dir", root() / "dir-link");
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  EXPECT_EQ(plat_path_kind(wide(root() / "dir").c_str()), PLAT_PATH_DIRECTORY);
  EXPECT_EQ(plat_path_kind(wide(root() / "file").c_str()), PLAT_PATH_FILE);
  // The kind of a link is that of its target, whereas plat_folder_open refuses a link to a folder.
  // A directory answer here therefore does not promise that the folder can be opened.
  EXPECT_EQ(plat_path_kind(wide(root() / "dir-link").c_str()), PLAT_PATH_DIRECTORY);
  // The link exists but its target was never made, so following it finds nothing.
  EXPECT_EQ(plat_path_kind(wide(root() / "dangling").c_str()), PLAT_PATH_NONE);
  EXPECT_EQ(plat_path_kind(wide(root() / "missing").c_str()), PLAT_PATH_NONE);
}

// The port ignores a descriptor's text: any SDDL gives the same token.
const char16_t kAnySddl[] = u"D:(A;OICI;GA;;;BA)";

// The port has no access-control lists: any descriptor gives mode 0777.
TEST_F(Folders, EveryDescriptorGivesAToken) {
  for (const char16_t* sddl : {kAnySddl, u"D:(A;;GA;;;WD)", u""}) {
    PlatSecurity* security = nullptr;
    ASSERT_EQ(plat_security_from_sddl(sddl, &security), 1);
    EXPECT_NE(security, nullptr);
    plat_security_free(security);
  }
}

// Missing parents are made below an existing root, but a missing root is itself a failure, so a
// mistyped ZENTOR_ROOT does not grow a new tree.
TEST_F(Folders, ARootThatDoesNotExistIsNeverCreated) {
  fs::path missing = root() / "no-such-root";
  ScopedEnv env("ZENTOR_ROOT", missing.c_str());
  EXPECT_EQ(plat_directory_create(wide(missing / "var/lib/KestrinZentor").c_str(), nullptr),
            PLAT_CREATE_FAILED);
  EXPECT_FALSE(fs::exists(missing));
  write_file("a-file", "x");
  // A root that is a plain file fails in the same way as a missing one.
  ScopedEnv file_root("ZENTOR_ROOT", (root() / "a-file").c_str());
  EXPECT_EQ(plat_directory_create(wide(root() / "a-file/var").c_str(), nullptr),
            PLAT_CREATE_FAILED);
}

// Only the data folder is writable by all; the parents made for it are
// 0755, so nobody else can swap one of them for a link, whatever the umask.
TEST_F(Folders, CreatesParentsAndGivesTheFolderTheTokensMode) {
  // A bare mkdir would have its mode cut by the umask: 0777 under 077 becomes 0700. Expecting the
  // same modes under all three masks rules that out, and mask 000 shows that the parents do not
  // simply get 0777 too.
  for (mode_t umask_bits : {000, 022, 077}) {
    ScopedUmask mask(umask_bits);
    // Without this the second round would find the folder in place and get PLAT_CREATE_EXISTS.
    fs::remove_all(root() / "var");
    PlatSecurity* security = nullptr;
    ASSERT_EQ(plat_security_from_sddl(kAnySddl, &security), 1);
    fs::path folder = root() / "var/lib/KestrinZentor";
    EXPECT_EQ(plat_directory_create(wide(folder).c_str(), security), PLAT_CREATE_DONE);
    plat_security_free(security);
    EXPECT_EQ(mode_of(folder), 0777) << umask_bits;
    EXPECT_EQ(mode_of(root() / "var"), 0755) << umask_bits;
    EXPECT_EQ(mode_of(root() / "var/lib"), 0755) << umask_bits;
  }
}

TEST_F(Folders, WithoutATokenUsesTheDefaultMode) {
  // The mask is fixed because the outcome could depend on it: 0777 cut by 022 is 0755, the mode
  // expected below.
  ScopedUmask mask(022);
  fs::path folder = root() / "plain";
  EXPECT_EQ(plat_directory_create(wide(folder).c_str(), nullptr), PLAT_CREATE_DONE);
  EXPECT_EQ(mode_of(folder), 0755);
}

TEST_F(Folders, ATakenNameIsReportedAsExisting) {
  fs::create_directories(root() / "dir");
  write_file("file", "x");
  EXPECT_EQ(plat_directory_create(wide(root() / "dir").c_str(), nullptr),
            PLAT_CREATE_EXISTS);
  // PLAT_CREATE_EXISTS says only that the name is taken. A plain file gives it too, so a caller
  // that needs a folder must still open it or ask for its kind.
  EXPECT_EQ(plat_directory_create(wide(root() / "file").c_str(), nullptr),
            PLAT_CREATE_EXISTS);
  EXPECT_EQ(content_of(root() / "file"), "x");
  // A file in the middle of the path is a failure, not an existing name, since nothing can lie
  // below it.
  EXPECT_EQ(plat_directory_create(wide(root() / "file/below").c_str(), nullptr),
            PLAT_CREATE_FAILED);
}

TEST_F(Folders, OpeningRefusesLinksFilesAndTellsMissing) {
  fs::create_directories(root() / "data/sub");
  fs::create_directories(root() / "elsewhere");
  write_file("data/file", "x");
  fs::create_directory_symlink(root() / "elsewhere", root() / "data/link");
  fs::create_directory_symlink(root() / "data", root() / "data-link");
  PlatFolder* data = nullptr;
  EXPECT_EQ(plat_folder_open(wide(root() / "data-link").c_str(), &data), PLAT_OPEN_FAILED);
  EXPECT_EQ(plat_folder_open(wide(root() / "data/file").c_str(), &data), PLAT_OPEN_FAILED);
  // Missing is told apart from failed, so a caller can distinguish a folder that is not there yet
  // from something standing in its place.
  EXPECT_EQ(plat_folder_open(wide(root() / "missing").c_str(), &data), PLAT_OPEN_MISSING);
  ASSERT_EQ(plat_folder_open(wide(root() / "data").c_str(), &data), PLAT_OPEN_DONE);
  struct Case {
    const char16_t* name;
    int result;
  };
  // A child name may not lead back up: sub/.. is refused although sub exists and the path would
  // end at data itself.
  const Case cases[] = {{u"sub", PLAT_OPEN_DONE}, {u"link", PLAT_OPEN_FAILED},
                        {u"file", PLAT_OPEN_FAILED}, {u"missing", PLAT_OPEN_MISSING},
                        {u"sub/..", PLAT_OPEN_FAILED}, {u"", PLAT_OPEN_FAILED}};
  for (const Case& c : cases) {
    PlatFolder* child = nullptr;
    EXPECT_EQ(plat_folder_open_child(data, c.name, &child), c.result)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    // Runs for the refused cases too; child starts as null each time and closing null is allowed.
    plat_folder_close(child);
  }
  plat_folder_close(data);
  plat_folder_close(nullptr);
}

class Files : public ScratchMachine {
 protected:
  void SetUp() override {
    ScratchMachine::SetUp();
    // The base set-up has to come first, because root() is opened here.
    ASSERT_EQ(plat_folder_open(wide(root()).c_str(), &folder_), PLAT_OPEN_DONE);
  }
  void TearDown() override {
    // GoogleTest runs this even when the assertion in SetUp failed; folder_ may then still be
    // null, which the close accepts.
    plat_folder_close(folder_);
    ScratchMachine::TearDown();
  }
  // Creates, writes and commits one record; the result of each step.
  std::string make(const std::u16string& name, const std::string& bytes) {
    PlatFile* file = nullptr;
    if (!plat_file_create_temp(folder_, &file)) return "create 0";
    uint32_t written = 0;
    int wrote = plat_file_write(file, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                &written);
    // Runs whatever the write returned, so the string shows both results. No discard follows, even
    // when the commit returns 0: the commit ends the use of the handle either way.
    int committed = plat_file_commit(file, folder_, name.c_str());
    return "write " + std::to_string(wrote) + " " + std::to_string(written) +
           " commit " + std::to_string(committed);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root()))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to compare with exact lists.
    // In those lists "~" comes after the letters.
    std::sort(names.begin(), names.end());
    return names;
  }
  PlatFolder* folder_ = nullptr;
};

TEST_F(Files, ACommittedRecordHoldsTheBytesWithMode0666) {
  ScopedUmask mask(022);
  EXPECT_EQ(make(u"record.KTQ", "<Version>3.2</Version>"), "write 1 22 commit 1");
  EXPECT_EQ(content_of(root() / "record.KTQ"), "<Version>3.2</Version>");
  // The umask of 022 would have cut 0666 to 0644, so the mode must have been set in spite of it.
  EXPECT_EQ(mode_of(root() / "record.KTQ"), 0666);
  EXPECT_EQ(entries(), std::vector<std::string>{"record.KTQ"});
}

TEST_F(Files, AnUncommittedFileHasNoNameAndADiscardedOneLeavesNothing) {
  write_file("record.KTQ", "old");
  PlatFile* file = nullptr;
  ASSERT_EQ(plat_file_create_temp(folder_, &file), 1);
  uint32_t written = 0;
  ASSERT_EQ(plat_file_write(file, "new", 3, &written), 1);
  EXPECT_EQ(entries(), std::vector<std::string>{"record.KTQ"});
  plat_file_discard(file);
  plat_file_discard(nullptr);
  EXPECT_EQ(entries(), std::vector<std::string>{"record.KTQ"});
  EXPECT_EQ(content_of(root() / "record.KTQ"), "old");
}

// A link or folder planted at the record's name is replaced or refused,
// never followed.
TEST_F(Files, CommitReplacesARecordOrALinkAndRefusesAFolder) {
  write_file("old.KTQ", "old record");
  fs::create_symlink(root() / "target", root() / "link.KTQ");
  fs::create_directories(root() / "folder.KTQ");
  EXPECT_EQ(make(u"old.KTQ", "new record"), "write 1 10 commit 1");
  EXPECT_EQ(content_of(root() / "old.KTQ"), "new record");
  EXPECT_EQ(make(u"link.KTQ", "over link"), "write 1 9 commit 1");
  EXPECT_FALSE(fs::is_symlink(root() / "link.KTQ"));
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(root() / "target"));
  // This failure and the next come only at the commit, after a full write. The list at the end
  // shows that neither leaves a temporary file behind.
  EXPECT_EQ(make(u"folder.KTQ", "x"), "write 1 1 commit 0");
  EXPECT_EQ(make(u"a/b.KTQ", "x"), "write 1 1 commit 0");
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder.KTQ", "link.KTQ", "old.KTQ"}));
}

// Files left by dead writers go once they and the folder are old enough;
// a recent one may belong to a live writer and stays.
TEST_F(Files, StaleTemporaryFilesAreSweptWhenTheFolderIsIdle) {
  // Swept names have 16 hex digits between ~ktq and .tmp. The third file shares the start and the
  // ending and is aged as well, yet stays because its middle differs.
  write_file("~ktq00000000000000AA.tmp", "dead writer");
  write_file("~ktq00000000000000BB.tmp", "live writer");
  write_file("~ktq-not-ours.tmp", "other");
  // Moves both access and modification time back, in place of really waiting.
  auto age = [](const fs::path& path, int seconds) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  age(root() / "~ktq00000000000000AA.tmp", 60);
  age(root() / "~ktq-not-ours.tmp", 60);
  EXPECT_EQ(make(u"busy.KTQ", "x"), "write 1 1 commit 1");
  // Planting the files has just renewed the folder's modification time, so even the file aged by
  // 60 seconds stays: three planted files and one record make 4.
  EXPECT_EQ(entries().size(), 4u) << "a folder in use is not scanned";
  // Must follow the first record, whose commit renews the folder's time again. Now the next call
  // scans: AA goes, while BB stays because it is only moments old.
  age(root(), 60);
  EXPECT_EQ(make(u"idle.KTQ", "y"), "write 1 1 commit 1");
  EXPECT_EQ(entries(), (std::vector<std::string>{"busy.KTQ", "idle.KTQ", "~ktq-not-ours.tmp",
                                                 "~ktq00000000000000BB.tmp"}));
}

}  // namespace
