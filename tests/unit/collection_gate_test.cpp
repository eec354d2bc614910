#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "gate/collection_gate.h"
#include "zentor/appinfo.h"

namespace {

const uint64_t kDay = 864000000000ull;
const uint64_t kHour = kDay / 24;
const uint64_t kMinute = kHour / 60;

std::vector<uint8_t> LittleEndian(uint64_t value, size_t width) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

struct GateCase {
  const char* name;
  bool open;
  void (*arrange)(FakeMachine&);
};

void InstallDate(FakeMachine& m, uint64_t value, size_t width) {
  m.settings[u"InstallDate"] = LittleEndian(value, width);
}

void CutOff(FakeMachine& m, uint32_t major, int minor) {
  m.settings[u"UnsupportMajor"] = LittleEndian(major, 4);
  if (minor >= 0) m.settings[u"UnsupportMinor"] = LittleEndian(static_cast<uint32_t>(minor), 4);
}

const GateCase kCases[] = {
    {"Installed1439Days23HoursAgo", true,
     [](FakeMachine& m) { InstallDate(m, m.utc_now - 1439 * kDay - 23 * kHour, 8); }},
    {"InstalledExactly1440DaysAgo", false,
     [](FakeMachine& m) { InstallDate(m, m.utc_now - 1440 * kDay, 8); }},
    {"InstalledOneMinuteInTheFuture", false,
     [](FakeMachine& m) { InstallDate(m, m.utc_now + kMinute, 8); }},
    {"FourByteInstallDateIsInTheYear1601", false,
     [](FakeMachine& m) { InstallDate(m, m.utc_now, 4); }},
    {"SixteenByteInstallDateCannotBeRead", true,
     [](FakeMachine& m) { m.settings[u"InstallDate"] = std::vector<uint8_t>(16, 0x01); }},
    {"InstallDateZeroCountsAsAbsent", true, [](FakeMachine& m) { InstallDate(m, 0, 8); }},
    {"NoSettingsKeyAtAll", true, [](FakeMachine& m) { m.settings_key_exists = false; }},
    {"CutOff61Against60", true,
     [](FakeMachine& m) { CutOff(m, 6, 1); m.version.major = 6; m.version.minor = 0; }},
    {"CutOff61Against61", false,
     [](FakeMachine& m) { CutOff(m, 6, 1); m.version.major = 6; m.version.minor = 1; }},
    {"CutOff61Against70", false,
     [](FakeMachine& m) { CutOff(m, 6, 1); m.version.major = 7; m.version.minor = 0; }},
    {"CutOff61Against5x", true,
     [](FakeMachine& m) { CutOff(m, 6, 1); m.version.major = 5; m.version.minor = 9; }},
    {"MajorAloneEqualToTheSystemsMajor", false,
     [](FakeMachine& m) { CutOff(m, 10, -1); m.version.minor = 7; }},
    // 9999 is 0x270F: a one-byte 0x06 makes the cut-off 0x2706, 9990.
    {"OneByteMajorReplacesTheLowByteOnly", false,
     [](FakeMachine& m) { m.settings[u"UnsupportMajor"] = {0x06}; m.version.major = 9990; }},
    {"OneByteMajorBelowTheMergedValue", true,
     [](FakeMachine& m) { m.settings[u"UnsupportMajor"] = {0x06}; m.version.major = 9989; }},
    {"EightByteCutOffCannotBeReadSoTheDefaultStays", true,
     [](FakeMachine& m) { m.settings[u"UnsupportMajor"] = LittleEndian(6, 8); }},
    {"DefaultCutOffIs9999", false, [](FakeMachine& m) { m.version.major = 9999; }},
    {"NonNtFamily", false, [](FakeMachine& m) { m.version.platform_id = 1; }},
    {"FailedVersionQuery", false, [](FakeMachine& m) { m.version_fails = true; }},
};

class CollectionGate : public ::testing::TestWithParam<GateCase> {
 protected:
  void SetUp() override { fake_reset(); }
  void TearDown() override { EXPECT_TRUE(fake_all_released()); }
};

}  // namespace

TEST_P(CollectionGate, DecidesAndAClosedGateTouchesNothing) {
  const GateCase& c = GetParam();
  FakeMachine& m = fake_machine();
  c.arrange(m);
  EXPECT_EQ(IsCollectionAllowed(), c.open ? 1 : 0);

  auto directories = m.directories;
  m.trace.clear();
  int written = WriteAppInfoW(u"gate.txt", nullptr, u"x");
  EXPECT_EQ(written, c.open ? 1 : 0);
  if (!c.open) {
    EXPECT_TRUE(m.files.empty());
    EXPECT_EQ(m.directories, directories) << "the data folder is not touched";
    for (const std::string& op : m.trace)
      EXPECT_TRUE(op == "settings_open" || op == "settings_read" || op == "os_version")
          << "gathered " << op << " behind a closed gate";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CollectionGate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GateCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CollectionGateKey, IsOpenedOncePerTestAndEachReadStandsAlone) {
  fake_reset();
  FakeMachine& m = fake_machine();
  InstallDate(m, m.utc_now - kDay, 8);
  CutOff(m, 6, 1);
  m.version.major = 6;
  m.version.minor = 0;
  // The UnsupportMinor read fails: the major read still counts, so 6.0 is
  // cut off against 6 with the default minor 0.
  m.fail_at = 5;  // open, read date, open, read major, read minor
  EXPECT_EQ(IsCollectionAllowed(), 0);
  ASSERT_EQ(m.failed, std::vector<std::string>{"settings_read"});
  std::vector<std::string> expected = {"settings_open", "settings_read", "settings_open",
                                       "settings_read", "settings_read", "os_version"};
  EXPECT_EQ(m.trace, expected);
  EXPECT_TRUE(fake_all_released());
}
