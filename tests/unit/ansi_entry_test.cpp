/*
 * Runs WriteAppInfoA on the fake machine and checks how code-page texts become a record. The name
 * and the second text are converted first, then the survey text is opened and read to measure it,
 * and only then is the gate asked. A failure in any of those steps must give 0 before the settings
 * are opened. The tests share one global fake machine, so loops that look at its trace or its
 * faults reset it for each row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fake_platform.h"
#include "record_expectation.h"
#include "zentor/appinfo.h"

namespace {

class AnsiEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_reset();
    // The record carries this value as its ID, which the comparison with the wide call looks for.
    fake_set_string_setting(u"guid", u"{ANSI}");
  }
  void TearDown() override { EXPECT_TRUE(fake_all_released()); }

  // Opening the settings is the gate's first step, so its name in the trace means that all
  // conversions before it succeeded.
  static bool ReachedTheGate() {
    const auto& trace = fake_machine().trace;
    return std::find(trace.begin(), trace.end(), "settings_open") != trace.end();
  }
};

}  // namespace

TEST_F(AnsiEntry, FileNameConversionStopsAt259Characters) {
  struct Case {
    size_t length;
    bool converted;
  } cases[] = {{259, true}, {260, false}};
  // With its terminator, a name of 259 characters fills 260 units. The reset also empties the
  // trace; without it the settings_open of the first row would still be there for the second.
  for (const Case& c : cases) {
    fake_reset();
    std::string name(c.length, 'f');
    // Too long for the record path either way: only the conversion differs.
    EXPECT_EQ(WriteAppInfoA(name.c_str(), "", "x"), 0);
    EXPECT_EQ(ReachedTheGate(), c.converted) << c.length << " characters";
  }
}

TEST_F(AnsiEntry, SecondTextMustBeRealAndAtMost255Characters) {
  const std::string r255(255, 'r'), r256(256, 'r');
  // The pointers refer to the two strings above, which have to outlive the table. An empty text is
  // accepted, a null one is not.
  struct Case {
    const char* reserved;
    int result;
  } cases[] = {{r255.c_str(), 1}, {r256.c_str(), 0}, {"", 1}, {nullptr, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(WriteAppInfoA("second.txt", c.reserved, "x"), c.result)
        << (c.reserved ? std::to_string(std::string(c.reserved).size()) : "null");
  }
}

TEST_F(AnsiEntry, MissingTextsAndFailedConversionsGiveZero) {
  EXPECT_EQ(WriteAppInfoA(nullptr, "", "x"), 0);
  EXPECT_EQ(WriteAppInfoA("a.txt", "", nullptr), 0);
  // The name, the reserved text, and the survey text's measure: its window,
  // its opening, its one piece and the read that finds its end.
  const FaultRule faults[] = {
      {"ansi_to_utf16", 1, FaultKind::kTransient},  {"ansi_to_utf16", 2, FaultKind::kTransient},
      {"heap_alloc", 1, FaultKind::kTransient},     {"ansi_text_open", 1, FaultKind::kTransient},
      {"ansi_text_read", 1, FaultKind::kTransient}, {"ansi_text_read", 2, FaultKind::kTransient}};
  for (const FaultRule& fault : faults) {
    fake_reset();
    fake_fail(fault.operation, fault.nth, fault.kind);
    EXPECT_EQ(WriteAppInfoA("a.txt", "", "x"), 0) << fault.operation << " " << fault.nth;
    // Exactly one recorded failure proves that the planned fault was really met, so the 0 is not
    // due to something else.
    EXPECT_EQ(fake_machine().failed.size(), 1u) << fault.operation << " " << fault.nth;
    EXPECT_TRUE(fake_all_released());
    EXPECT_FALSE(ReachedTheGate());
  }
}

TEST_F(AnsiEntry, CodePageBytesBecomeTheirUtf8InThePayload) {
  ASSERT_EQ(WriteAppInfoA("caf\xe9.txt", "", "caf\xe9"), 1);
  std::string record = fake_record(u"caf\u00e9.KTQ");
  EXPECT_EQ(DecipherPayload(record), "caf\xc3\xa9");
  // The record is built again around the payload cut out of it, which checks the text on both
  // sides as well.
  EXPECT_EQ(record, WholeRecord(Between(record, "\">", "</KestrinLumoApplication>")));
}

TEST_F(AnsiEntry, GivesTheSameRecordAsTheWideCall) {
  ASSERT_EQ(WriteAppInfoA("same.xml", "ignored",
                          "Gr\xfc\xdf"
                          "e"),
            1);
  // Taken before the wide call, which writes a record of the same name. The second texts differ,
  // "ignored" against null, so equal records also show that this text does not reach them.
  std::string viaAnsi = fake_record(u"same.KTQ");
  ASSERT_EQ(WriteAppInfoW(u"same.xml", nullptr, u"Gr\u00fc\u00dfe"), 1);
  EXPECT_EQ(fake_record(u"same.KTQ"), viaAnsi);
  EXPECT_EQ(Between(viaAnsi, "<ID>", "</ID>"), "{ANSI}");
}

TEST_F(AnsiEntry, ClosedGateStillConvertsFirst) {
  fake_machine().version_fails = true;
  EXPECT_EQ(WriteAppInfoA("gate.txt", "", "x"), 0);
  const auto& trace = fake_machine().trace;
  // Two conversions are the name and the second text. The survey text is opened once and read
  // twice, once for its single piece and once to find the end: it is measured, but not read again
  // for a record.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "ansi_to_utf16"), 2);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "ansi_text_open"), 1);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "ansi_text_read"), 2);
}
