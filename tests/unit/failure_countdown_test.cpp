// Fails the 1st, 2nd, ... platform operation of a call until the call runs
// without an injected failure, and checks what each failure left behind.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fake_platform.h"
#include "record_expectation.h"
#include "zentor/appinfo.h"

namespace {

const std::u16string kFolder = kFakeDataFolder;
const std::u16string kRecord = kFolder + u"\\app.KTQ";
const std::string kText = "survey \xe2\x9c\x93";

// Operations whose failure can only end the call with 0.
const std::set<std::string> kFatal = {
    "common_app_data", "path_append", "directory_create", "folder_open", "folder_open_child",
    "file_create_temp", "file_write", "file_commit"};

struct Scenario {
  const char* name;
  bool folder_exists;
  bool earlier_record;
  bool short_writes;
};

class FailureCountdown : public ::testing::TestWithParam<Scenario> {};

void Arrange(const Scenario& scenario, long fail_at) {
  fake_reset();
  FakeMachine& m = fake_machine();
  fake_set_string_setting(u"guid", u"{ID}");
  if (scenario.folder_exists) m.directories.insert(kFolder);
  if (scenario.earlier_record) m.files[kRecord] = "EARLIER RECORD";
  m.short_write_instead = scenario.short_writes;
  m.fail_at = fail_at;
}

}  // namespace

TEST_P(FailureCountdown, EveryFailureIsCleanAndEverySuccessWhole) {
  const Scenario& scenario = GetParam();
  long step = 1;
  for (;; ++step) {
    Arrange(scenario, step);
    int result = WriteAppInfoW(u"app.txt", nullptr, u"survey \u2713");
    FakeMachine& m = fake_machine();
    if (m.failed.empty()) {
      ASSERT_EQ(result, 1);
      break;
    }
    const std::string& failed = m.failed[0];
    SCOPED_TRACE("step " + std::to_string(step) + ": " + failed);
    EXPECT_TRUE(fake_all_released());
    for (const auto& name : fake_files_in(kFolder))
      EXPECT_EQ(name, u"app.KTQ") << "a temporary file was left behind";
    auto record = m.files.find(kRecord);
    if (result == 0) {
      if (scenario.earlier_record) {
        ASSERT_NE(record, m.files.end());
        EXPECT_EQ(record->second, "EARLIER RECORD");
      } else {
        EXPECT_EQ(record, m.files.end());
      }
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(kFatal.count(failed), 0u) << "this failure must end the call with 0";
      ASSERT_NE(record, m.files.end());
      std::string body = Between(record->second, "\">", "</KestrinLumoApplication>");
      EXPECT_EQ(record->second, WholeRecord(body));
      EXPECT_EQ(DecipherPayload(record->second), kText);
    }
  }
  EXPECT_GT(step, 20) << "the countdown reached the whole call";
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, FailureCountdown,
    ::testing::Values(Scenario{"NewFolder", false, false, false},
                      Scenario{"EarlierRecord", true, true, false},
                      Scenario{"ShortWrites", true, true, true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });
