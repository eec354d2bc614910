// Fails every platform operation of a call at each of its calls, with each
// kind of fault, and checks what each failure left behind.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "record_expectation.h"
#include "zentor/appinfo.h"

namespace {

const std::u16string kFolder = kFakeDataFolder;
const std::u16string kShortText = u"survey \u2713";
const uint64_t kDay = 864000000000ull;

// Operations whose failure can only end the call with 0. A clock that
// cannot be read stands before the install date, which closes the gate.
const std::set<std::string> kFatal = {
    "common_app_data",  "path_append",    "directory_create", "folder_open",  "folder_open_child",
    "file_create_temp", "file_write",     "file_write_at",    "file_commit",  "utf16_to_utf8_part",
    "ansi_to_utf16",    "ansi_text_open", "ansi_text_read",   "utc_file_time"};

// Operations whose fault may also be a short write.
const std::set<std::string> kWrites = {"file_write", "file_write_at"};

// A text whose record is three times the writer's buffer, so that it streams
// through the temporary file in pieces: characters of one to four bytes.
std::u16string LongText() {
  std::u16string text;
  while (text.size() < 3 * 64 * 1024) text += u"survey \u2713 \u00e9\U0001F600 ";
  return text;
}

// The same texts in the fake's Latin-1 code page, for the ANSI call.
const char kShortAnsiText[] = "survey \xE9";

std::string LongAnsiText() {
  std::string text;
  while (text.size() < 3 * 64 * 1024) text += "survey \xE9 \xFC\xDF ";
  return text;
}

std::u16string WideOfLatin1(const std::string& text) {
  std::u16string wide;
  for (char c : text) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return wide;
}

// The body's six elements in their order; an identifier that cannot be
// read or converted leaves the ID empty, never missing.
const std::regex kFiveElementsAndStartTag(
    "<Version>[^<]*</Version><OSVersion>[^<]*</OSVersion><Date>[^<]*</Date>"
    "<Locale>[^<]*</Locale><ID>(\\{ID\\})?</ID><Encrypted C=\"[RX]\">");

// The six elements in their order: the payload's digits are checked apart
// from the rest, which a regular expression could not take in one piece.
bool HasSixElements(const std::string& body) {
  size_t digits = body.find("<Encrypted C=\"");
  if (digits == std::string::npos || body.size() < digits + 17 + 12) return false;
  digits += 17;
  const std::string end = "</Encrypted>";
  if (body.compare(body.size() - end.size(), end.size(), end) != 0) return false;
  for (size_t i = digits; i < body.size() - end.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(body[i])) || std::islower(body[i])) return false;
  return std::regex_match(body.substr(0, digits), kFiveElementsAndStartTag);
}

struct Scenario {
  const char* name;
  bool folder_exists;
  bool earlier_record;
  bool long_text;  // a record that streams through the temporary file
  bool ansi;       // WriteAppInfoA, which converts its text a window at a time
  bool subfolder;  // the name holds a subfolder of the data folder
};

const Scenario kScenarios[] = {
    {"NewFolder", false, false, false, false, false},
    {"EarlierRecord", true, true, false, false, false},
    {"LongTextNewFolder", false, false, true, false, false},
    {"LongTextEarlierRecord", true, true, true, false, false},
    {"AnsiNewFolder", false, false, false, true, false},
    {"AnsiLongTextEarlierRecord", true, true, true, true, false},
    {"SubfolderEarlierRecord", true, true, false, false, true},
};

// The folder that holds the scenario's record, and the record.
std::u16string RecordFolder(const Scenario& scenario) {
  return scenario.subfolder ? kFolder + u"\\sub" : kFolder;
}

std::u16string RecordPath(const Scenario& scenario) {
  return RecordFolder(scenario) + u"\\app.KTQ";
}

// The scenario's call, with its text as that call takes it.
int Call(const Scenario& scenario, const std::u16string& wide, const std::string& ansi) {
  if (scenario.ansi)
    return WriteAppInfoA(scenario.subfolder ? "sub\\app.txt" : "app.txt", "", ansi.c_str());
  return WriteAppInfoW(scenario.subfolder ? u"sub\\app.txt" : u"app.txt", nullptr, wide.c_str());
}

class FailureCountdown : public ::testing::TestWithParam<Scenario> {};

// An install date within the window, so that the gate reads the clock.
void Arrange(const Scenario& scenario) {
  fake_reset();
  FakeMachine& m = fake_machine();
  fake_set_string_setting(u"guid", u"{ID}");
  std::vector<uint8_t> installed;
  for (int i = 0; i < 8; ++i)
    installed.push_back(static_cast<uint8_t>((m.utc_now - 10 * kDay) >> (8 * i)));
  fake_set_setting(u"InstallDate", installed);
  if (scenario.folder_exists) m.directories.insert(kFolder);
  if (scenario.subfolder) m.directories.insert(RecordFolder(scenario));
  if (scenario.earlier_record) m.files[RecordPath(scenario)] = "EARLIER RECORD";
}

// Every (operation, nth call) that a clean call makes, in call order.
std::vector<FaultRule> EveryCallOf(const std::vector<std::string>& trace) {
  std::vector<FaultRule> calls;
  std::map<std::string, long> seen;
  for (const std::string& operation : trace)
    calls.push_back(FaultRule{operation, ++seen[operation], FaultKind::kTransient});
  return calls;
}

const char* KindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kTransient:
      return "transient";
    case FaultKind::kPersistent:
      return "persistent";
    case FaultKind::kShortWrite:
      return "short write";
  }
  return "?";
}

}  // namespace

// Each operation of a call fails at each of its calls, once and from then
// on, and each write also comes up short: every outcome is a clean 0 or a
// whole record.
TEST_P(FailureCountdown, EveryFailureIsCleanAndEverySuccessWhole) {
  const Scenario& scenario = GetParam();
  const std::string ansi = scenario.long_text ? LongAnsiText() : std::string(kShortAnsiText);
  const std::u16string text = scenario.ansi        ? WideOfLatin1(ansi)
                              : scenario.long_text ? LongText()
                                                   : kShortText;
  const std::string kText = Utf8Of(text);
  Arrange(scenario);
  ASSERT_EQ(Call(scenario, text, ansi), 1);
  const std::vector<FaultRule> calls = EveryCallOf(fake_machine().trace);
  ASSERT_GT(calls.size(), 20u) << "the clean call made too few operations to be the whole call";
  if (scenario.long_text) {
    ASSERT_EQ(fake_machine().calls["file_write_at"], 1) << "the record did not stream";
  }
  for (const FaultRule& call : calls) {
    std::vector<FaultKind> kinds = {FaultKind::kTransient, FaultKind::kPersistent};
    if (kWrites.count(call.operation) != 0) kinds.push_back(FaultKind::kShortWrite);
    for (FaultKind kind : kinds) {
      Arrange(scenario);
      fake_fail(call.operation, call.nth, kind);
      int result = Call(scenario, text, ansi);
      FakeMachine& m = fake_machine();
      SCOPED_TRACE(call.operation + " #" + std::to_string(call.nth) + ", " + KindName(kind));
      ASSERT_FALSE(m.failed.empty()) << "the fault was never met";
      EXPECT_TRUE(fake_all_released());
      for (const auto& name : fake_files_in(RecordFolder(scenario)))
        EXPECT_EQ(name, u"app.KTQ") << "a temporary file was left behind";
      if (scenario.subfolder) {
        EXPECT_EQ(fake_files_in(kFolder), std::vector<std::u16string>{});
      }
      auto record = m.files.find(RecordPath(scenario));
      if (result == 0) {
        if (scenario.earlier_record) {
          ASSERT_NE(record, m.files.end());
          EXPECT_EQ(record->second, "EARLIER RECORD");
        } else {
          EXPECT_EQ(record, m.files.end());
        }
        continue;
      }
      EXPECT_EQ(result, 1);
      EXPECT_EQ(kFatal.count(call.operation), 0u) << "this failure must end the call with 0";
      ASSERT_NE(record, m.files.end());
      std::string body = Between(record->second, "\">", "</KestrinLumoApplication>");
      EXPECT_EQ(record->second, WholeRecord(body));
      EXPECT_TRUE(HasSixElements(body)) << "not all six elements: " << body.substr(0, 400);
      EXPECT_EQ(DecipherPayload(record->second), kText);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FailureCountdown, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return info.param.name;
                         });

// Between them, the clean calls of the scenarios make every operation that
// the fake can fail, so that the sweep above fails each of them.
TEST(FailureSweep, ReachesEveryOperationTheFakeCanFail) {
  std::set<std::string> reached;
  for (const Scenario& scenario : kScenarios) {
    const std::string ansi = scenario.long_text ? LongAnsiText() : std::string(kShortAnsiText);
    const std::u16string text = scenario.long_text ? LongText() : kShortText;
    Arrange(scenario);
    ASSERT_EQ(Call(scenario, text, ansi), 1) << scenario.name;
    reached.insert(fake_machine().trace.begin(), fake_machine().trace.end());
  }
  for (const std::string& operation : fake_failable_operations())
    EXPECT_EQ(reached.count(operation), 1u) << operation << " is never failed by the sweep";
}
