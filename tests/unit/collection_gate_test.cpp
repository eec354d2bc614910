#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "gate/collection_gate.h"
#include "gate/gate_verdict.h"
#include "zentor/appinfo.h"

namespace {

// Times count in units of 100 nanoseconds: 86400 seconds times 10,000,000.
const uint64_t kDay = 864000000000ull;
const uint64_t kHour = kDay / 24;
const uint64_t kMinute = kHour / 60;

// Gives the low width bytes, lowest first, so 6 in four bytes is 06 00 00 00. A width below 8 cuts
// the higher bytes off, and one above 8 would shift by more than the value has.
std::vector<uint8_t> LittleEndian(uint64_t value, size_t width) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

// One arranged machine and the answer expected from it. The arrange functions capture nothing, so
// a plain function pointer can hold them.
struct GateCase {
  const char* name;
  bool open;
  void (*arrange)(FakeMachine&);
};

void InstallDate(FakeMachine& m, uint64_t value, size_t width) {
  m.settings[u"InstallDate"] = LittleEndian(value, width);
}

// A negative minor leaves UnsupportMinor unset, which is how a row gives the major alone.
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
     [](FakeMachine& m) {
       CutOff(m, 6, 1);
       m.version.major = 6;
       m.version.minor = 0;
     }},
    {"CutOff61Against61", false,
     [](FakeMachine& m) {
       CutOff(m, 6, 1);
       m.version.major = 6;
       m.version.minor = 1;
     }},
    {"CutOff61Against70", false,
     [](FakeMachine& m) {
       CutOff(m, 6, 1);
       m.version.major = 7;
       m.version.minor = 0;
     }},
    {"CutOff61Against5x", true,
     [](FakeMachine& m) {
       CutOff(m, 6, 1);
       m.version.major = 5;
       m.version.minor = 9;
     }},
    {"MajorAloneEqualToTheSystemsMajor", false,
     [](FakeMachine& m) {
       CutOff(m, 10, -1);
       m.version.minor = 7;
     }},
    // 9999 is 0x270F: a one-byte 0x06 makes the cut-off 0x2706, 9990.
    {"OneByteMajorReplacesTheLowByteOnly", false,
     [](FakeMachine& m) {
       m.settings[u"UnsupportMajor"] = {0x06};
       m.version.major = 9990;
     }},
    {"OneByteMajorBelowTheMergedValue", true,
     [](FakeMachine& m) {
       m.settings[u"UnsupportMajor"] = {0x06};
       m.version.major = 9989;
     }},
    {"EightByteCutOffCannotBeReadSoTheDefaultStays", true,
     [](FakeMachine& m) { m.settings[u"UnsupportMajor"] = LittleEndian(6, 8); }},
    {"DefaultCutOffIs9999", false, [](FakeMachine& m) { m.version.major = 9999; }},
    {"NonNtFamily", false, [](FakeMachine& m) { m.version.platform_id = 1; }},
    {"FailedVersionQuery", false, [](FakeMachine& m) { m.version_fails = true; }},
    // A key or value that is there but cannot be read: the gate cannot tell
    // whether the window or the cut-off allows the call, so it closes.
    {"SettingsKeyUnreadable", false, [](FakeMachine& m) { m.settings_key_unreadable = true; }},
    {"InstallDateUnreadable", false,
     [](FakeMachine& m) { m.unreadable_settings.insert(u"InstallDate"); }},
    {"UnsupportMajorUnreadable", false,
     [](FakeMachine& m) { m.unreadable_settings.insert(u"UnsupportMajor"); }},
    {"UnsupportMinorUnreadable", false,
     [](FakeMachine& m) { m.unreadable_settings.insert(u"UnsupportMinor"); }},
    {"GuidUnreadableLeavesTheGateOpen", true,
     [](FakeMachine& m) { m.unreadable_settings.insert(u"guid"); }},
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
  GateVerdict verdict;
  EXPECT_EQ(EvaluateCollectionGate(&verdict), c.open ? 1 : 0) << "ktq's verdict agrees";

  auto directories = m.directories;
  m.trace.clear();
  int written = WriteAppInfoW(u"gate.txt", nullptr, u"x");
  EXPECT_EQ(written, c.open ? 1 : 0);
  if (!c.open) {
    EXPECT_TRUE(m.files.empty());
    EXPECT_EQ(m.directories, directories) << "the data folder is not touched";
    for (const std::string& op : m.trace)
      EXPECT_TRUE(op == "settings_open" || op == "settings_read" || op == "utc_file_time" ||
                  op == "os_version")
          << "gathered " << op << " behind a closed gate";
  }
}

// The row's name becomes part of the test's name, where googletest takes only letters, digits and
// underscores, and each name once.
INSTANTIATE_TEST_SUITE_P(Cases, CollectionGate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GateCase>& info) {
                           return std::string(info.param.name);
                         });

// The window and the cut-off read their values from one open of the key.
TEST(CollectionGateKey, IsOpenedOnceAndEachReadStandsAlone) {
  fake_reset();
  FakeMachine& m = fake_machine();
  InstallDate(m, m.utc_now - kDay, 8);
  CutOff(m, 6, 1);
  m.version.major = 6;
  m.version.minor = 0;
  std::vector<std::string> expected = {"settings_open", "settings_read", "utc_file_time",
                                       "settings_read", "settings_read", "os_version"};
  GateVerdict verdict;
  EXPECT_EQ(EvaluateCollectionGate(&verdict), 1);
  EXPECT_EQ(m.trace, expected);
  // A read that fails outright means the gate cannot tell: it closes without
  // asking for the version.
  fake_machine().trace.clear();
  fake_clear_faults();
  fake_fail("settings_read", 3);  // the date, the major, then the minor
  EXPECT_EQ(EvaluateCollectionGate(&verdict), 0);
  ASSERT_EQ(m.failed, std::vector<std::string>{"settings_read"});
  expected.pop_back();
  EXPECT_EQ(m.trace, expected);
  EXPECT_TRUE(fake_all_released());
}

TEST(GateVerdictTest, NamesTheReasonAndTheFactsBehindIt) {
  struct Row {
    const char* name;
    int reason;
    void (*arrange)(FakeMachine&);
  };
  const Row rows[] = {
      {"open", GATE_OPEN, [](FakeMachine&) {}},
      {"window", GATE_WINDOW_CLOSED,
       [](FakeMachine& m) { InstallDate(m, m.utc_now - 2000 * kDay, 8); }},
      {"future", GATE_INSTALL_IN_FUTURE,
       [](FakeMachine& m) { InstallDate(m, m.utc_now + kMinute, 8); }},
      {"cut-off", GATE_OS_CUT_OFF, [](FakeMachine& m) { CutOff(m, 6, 1); }},
      {"below the cut-off", GATE_OPEN,
       [](FakeMachine& m) {
         CutOff(m, 6, 1);
         m.version.major = 6;
         m.version.minor = 0;
       }},
      {"window closed on a supported system", GATE_WINDOW_CLOSED,
       [](FakeMachine& m) { InstallDate(m, m.utc_now - 1500 * kDay, 8); }},
      {"not NT", GATE_NOT_NT, [](FakeMachine& m) { m.version.platform_id = 1; }},
      {"no version", GATE_VERSION_UNKNOWN, [](FakeMachine& m) { m.version_fails = true; }},
      {"unreadable", GATE_SETTINGS_UNREADABLE,
       [](FakeMachine& m) { m.unreadable_settings.insert(u"InstallDate"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_reset();
    row.arrange(fake_machine());
    GateVerdict verdict;
    EXPECT_EQ(EvaluateCollectionGate(&verdict), row.reason == GATE_OPEN ? 1 : 0);
    EXPECT_EQ(verdict.reason, row.reason);
    EXPECT_EQ(verdict.window_days, 1440u);
    EXPECT_TRUE(fake_all_released());
  }
  fake_reset();
  InstallDate(fake_machine(), fake_machine().utc_now - 2000 * kDay - kHour, 8);
  CutOff(fake_machine(), 6, 1);
  GateVerdict verdict;
  ASSERT_EQ(EvaluateCollectionGate(&verdict), 0);
  EXPECT_EQ(verdict.days_since_install, 2000u);
  EXPECT_EQ(verdict.install_date, fake_machine().utc_now - 2000 * kDay - kHour);
  fake_reset();
  CutOff(fake_machine(), 6, 1);
  ASSERT_EQ(EvaluateCollectionGate(&verdict), 0);
  EXPECT_EQ(verdict.cut_major, 6u);
  EXPECT_EQ(verdict.cut_minor, 1u);
  EXPECT_EQ(verdict.os_major, 10u);
  EXPECT_EQ(verdict.os_platform_id, 2u);
}
