// Paths, the data-folder creation and record files of the posix backend.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "scratch_machine.h"

namespace fs = std::filesystem;

namespace {

std::u16string wide(const fs::path& path) { return to_u16(path.string()); }

mode_t mode_of(const fs::path& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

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
  ScopedEnv too_long("ZENTOR_ROOT", (fits + "r").c_str());
  EXPECT_EQ(plat_common_app_data(path), 0);
}

TEST(PathAppend, JoinsWithOneSeparator) {
  struct Case {
    std::u16string path, more, joined;
  };
  const Case cases[] = {
      {u"/var/lib", u"KestrinZentor", u"/var/lib/KestrinZentor"},
      {u"/var/lib/", u"KestrinZentor", u"/var/lib/KestrinZentor"},
      {u"a", u"/b", u"a/b"},
      {u"", u"b", u"b"},
      {u"a", u"sub/app.xml", u"a/sub/app.xml"},
  };
  for (const Case& c : cases) {
    char16_t path[PLAT_PATH_CAPACITY] = {};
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
  std::memcpy(path, base.c_str(), (base.size() + 1) * sizeof(char16_t));
  EXPECT_EQ(plat_path_append(path, u"123456789"), 0);
}

TEST(PathExtension, IsTheLastDotOfTheFinalComponent) {
  struct Case {
    std::u16string path, extension;
  };
  const Case cases[] = {
      {u"a.b.c", u".c"},          {u"app", u""},
      {u".hidden", u".hidden"},   {u"dir.x/file", u""},
      {u"a.b c", u""},            {u"a b.c", u".c"},
      {u"/v/l/app.xml", u".xml"}, {u"dir/.hidden", u".hidden"},
      {u"trailing.", u"."},
  };
  for (const Case& c : cases) {
    std::u16string path = c.path;
    char16_t* extension = plat_path_extension(path.data());
    ASSERT_GE(extension, path.data());
    ASSERT_LE(extension, path.data() + path.size());
    EXPECT_EQ(std::u16string(extension), c.extension);
  }
}

TEST(PathFileName, FollowsTheLastSlash) {
  struct Case {
    std::u16string path, name;
  };
  const Case cases[] = {
      {u"/var/lib/KestrinZentor/app.KTQ", u"app.KTQ"},
      {u"app.KTQ", u"app.KTQ"},
      {u"dir/", u""},
      {u"a\\b", u"a\\b"},
  };
  for (const Case& c : cases) {
    std::u16string path = c.path;
    EXPECT_EQ(std::u16string(plat_path_file_name(path.data())), c.name);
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
  EXPECT_EQ(plat_path_kind(wide(root() / "dir-link").c_str()), PLAT_PATH_DIRECTORY);
  EXPECT_EQ(plat_path_kind(wide(root() / "dangling").c_str()), PLAT_PATH_NONE);
  EXPECT_EQ(plat_path_kind(wide(root() / "missing").c_str()), PLAT_PATH_NONE);
}

const char16_t kDataFolderSddl[] =
    u"D:(A;OICI;GWGRSDDTDC;;;BU)(A;OICI;GWGRSDDTDC;;;AU)"
    u"(A;OICI;GA;;;BA)(A;OICI;GA;;;SY)";

TEST_F(Folders, OnlyTheDataFolderListHasAToken) {
  PlatSecurity* security = nullptr;
  EXPECT_EQ(plat_security_from_sddl(u"D:(A;;GA;;;WD)", &security), 0);
  EXPECT_EQ(plat_security_from_sddl(u"", &security), 0);
  ASSERT_EQ(plat_security_from_sddl(kDataFolderSddl, &security), 1);
  EXPECT_NE(security, nullptr);
  plat_security_free(security);
}

TEST_F(Folders, CreatesParentsAndGivesTheFolderTheTokensMode) {
  ScopedUmask mask(022);
  PlatSecurity* security = nullptr;
  ASSERT_EQ(plat_security_from_sddl(kDataFolderSddl, &security), 1);
  fs::path folder = root() / "var/lib/KestrinZentor";
  EXPECT_EQ(plat_directory_create(wide(folder).c_str(), security), PLAT_CREATE_DONE);
  plat_security_free(security);
  EXPECT_EQ(mode_of(folder), 0777);
  EXPECT_EQ(mode_of(root() / "var"), 0755);
  EXPECT_EQ(mode_of(root() / "var/lib"), 0755);
}

TEST_F(Folders, WithoutATokenUsesTheDefaultMode) {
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
  EXPECT_EQ(plat_directory_create(wide(root() / "file").c_str(), nullptr),
            PLAT_CREATE_EXISTS);
  EXPECT_EQ(content_of(root() / "file"), "x");
  EXPECT_EQ(plat_directory_create(wide(root() / "file/below").c_str(), nullptr),
            PLAT_CREATE_FAILED);
}

class Files : public ScratchMachine {
 protected:
  // Creates, writes and closes one file; the result of each step in order.
  std::string make(const fs::path& path, const std::string& bytes) {
    PlatFile* file = nullptr;
    int created = plat_file_create_new(wide(path).c_str(), &file);
    if (created != PLAT_CREATE_DONE) return "create " + std::to_string(created);
    uint32_t written = 0;
    int wrote = plat_file_write(file, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                &written);
    int closed = plat_file_close(file);
    return "write " + std::to_string(wrote) + " " + std::to_string(written) +
           " close " + std::to_string(closed);
  }
};

TEST_F(Files, NewFileHoldsTheBytesWithMode0666) {
  ScopedUmask mask(022);
  fs::path path = root() / "record.tmp";
  EXPECT_EQ(make(path, "<Version>3.2</Version>"), "write 1 22 close 1");
  EXPECT_EQ(content_of(path), "<Version>3.2</Version>");
  EXPECT_EQ(mode_of(path), 0666);
}

TEST_F(Files, NeverOpensATakenNameOrALink) {
  write_file("existing", "old");
  fs::create_symlink(root() / "target", root() / "link");
  fs::create_symlink(root() / "existing", root() / "link-to-existing");
  EXPECT_EQ(make(root() / "existing", "new"), "create 2");
  EXPECT_EQ(make(root() / "link", "new"), "create 2");
  EXPECT_EQ(make(root() / "link-to-existing", "new"), "create 2");
  EXPECT_FALSE(fs::exists(root() / "target"));
  EXPECT_EQ(content_of(root() / "existing"), "old");
  EXPECT_EQ(make(root() / "no-folder/file", "new"), "create 0");
}

TEST_F(Files, ReplaceMovesOverAnExistingFileAndDeleteRemoves) {
  write_file("record.KTQ", "old record");
  write_file("record.tmp", "new record");
  EXPECT_EQ(plat_file_replace(wide(root() / "record.tmp").c_str(),
                              wide(root() / "record.KTQ").c_str()), 1);
  EXPECT_EQ(content_of(root() / "record.KTQ"), "new record");
  EXPECT_FALSE(fs::exists(root() / "record.tmp"));
  EXPECT_EQ(plat_file_replace(wide(root() / "record.tmp").c_str(),
                              wide(root() / "record.KTQ").c_str()), 0);
  EXPECT_EQ(plat_file_delete(wide(root() / "record.KTQ").c_str()), 1);
  EXPECT_FALSE(fs::exists(root() / "record.KTQ"));
  EXPECT_EQ(plat_file_delete(wide(root() / "record.KTQ").c_str()), 0);
}

TEST(UniqueToken, TellsThreadsAndProcessesApart) {
  uint64_t here = plat_unique_token();
  uint64_t there = 0;
  std::thread([&there] { there = plat_unique_token(); }).join();
  EXPECT_EQ(here >> 32, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(there >> 32, static_cast<uint64_t>(getpid()));
  EXPECT_NE(here, there);
  EXPECT_EQ(plat_unique_token(), here);
}

}  // namespace
