// The settings key as a folder of value files under the scratch machine.
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/platform.h"
#include "scratch_machine.h"

namespace {

const char16_t kKey[] = u"Software\\Kestrin\\Zentor";

class Settings : public ScratchMachine {
 protected:
  void TearDown() override {
    plat_settings_close(key_);
    ScratchMachine::TearDown();
  }
  void open_key() { ASSERT_EQ(plat_settings_open(kKey, &key_), 1); }

  PlatSettings* key_ = nullptr;
};

TEST_F(Settings, AMissingKeyIsAbsentAndAFileInItsPlaceUnreadable) {
  EXPECT_EQ(plat_settings_open(kKey, &key_), PLAT_SETTING_ABSENT);
  write_file("etc/Kestrin/Zentor", "a file, not a key");
  EXPECT_EQ(plat_settings_open(kKey, &key_), PLAT_SETTING_UNREADABLE);
}

TEST_F(Settings, ReadsAValueWhoseSizeFitsAndLeavesALargerOneUnread) {
  struct Case {
    std::string name;
    std::string bytes;
    bool stored;
    uint32_t capacity;
    int result;
  };
  const Case cases[] = {
      {"Missing", "", false, 8, 0},
      {"Empty", "", true, 8, 1},
      {"Smaller", "\x01\x02\x03", true, 8, 1},
      {"Exact", "\x01\x02\x03\x04\x05\x06\x07\x08", true, 8, 1},
      {"Larger", "\x01\x02\x03\x04\x05\x06\x07\x08\x09", true, 8, 0},
  };
  for (const Case& c : cases)
    if (c.stored) write_setting(c.name, c.bytes);
  open_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t data[16];
    std::memset(data, 0xAA, sizeof data);
    uint32_t size = 0xDEAD;
    EXPECT_EQ(plat_settings_read(key_, to_u16(c.name).c_str(), data, c.capacity, &size), c.result);
    if (c.result == 1) {
      EXPECT_EQ(size, c.bytes.size());
      EXPECT_EQ(std::string(data, data + size), c.bytes);
      EXPECT_EQ(data[size], 0xAA) << "wrote past the value";
    } else {
      EXPECT_EQ(data[0], 0xAA) << "a refused read touched the data";
    }
  }
}

TEST_F(Settings, KeepsValueNamesInsideTheKeyFolder) {
  write_setting("guid", utf16le_text(u"{X}"));
  write_file("etc/Kestrin/outside", "secret");
  std::filesystem::create_symlink(root() / "etc/Kestrin/outside",
                                  root() / "etc/Kestrin/Zentor/link");
  open_key();
  uint8_t data[64];
  uint32_t size = 0;
  EXPECT_EQ(plat_settings_read(key_, u"guid", data, sizeof data, &size), 1);
  for (const char16_t* name : {u"../outside", u"..", u".", u""})
    EXPECT_EQ(plat_settings_read(key_, name, data, sizeof data, &size), PLAT_SETTING_ABSENT);
  EXPECT_EQ(plat_settings_read(key_, u"link", data, sizeof data, &size), PLAT_SETTING_UNREADABLE);
}

TEST_F(Settings, RefusesKeysThatLeaveTheSoftwareTree) {
  write_setting("guid", "x");
  write_file("etc/Other/guid", "x");
  PlatSettings* other = nullptr;
  for (const char16_t* path :
       {u"Software\\Kestrin\\..\\Other", u"Software\\..\\etc\\Other",
        u"Software\\Kestrin/..\\Other", u"Software\\\\Kestrin\\Zentor", u"Kestrin\\Zentor"}) {
    EXPECT_EQ(plat_settings_open(path, &other), PLAT_SETTING_UNREADABLE);
  }
}

}  // namespace
