// Records longer than the writer's buffer stream into the temporary file
// piece by piece with the header written last: byte for byte the record of
// the whole text, within a heap that does not grow with the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "pipeline/record_writer.h"
#include "record_expectation.h"
#include "zentor/appinfo.h"

namespace {

const std::u16string kFolder = kFakeDataFolder;
const char kDate[] = "2026-12-23T09:35:11+00:00";
const size_t kHeapBound = 256 * 1024;

class RecordStream : public ::testing::Test {
 protected:
  void SetUp() override { Arrange(); }
  void TearDown() override { EXPECT_TRUE(fake_all_released()); }

  static void Arrange() {
    fake_reset();
    fake_set_string_setting(u"guid", u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  }
};

// units UTF-16 units: all ASCII, or a cycle of one- to four-byte
// characters with a pair and a lone surrogate, so that the pieces' ends
// fall at every place against the characters.
std::u16string Text(size_t units, bool mixed) {
  static const char16_t kCycle[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'b', 0xDC00};
  std::u16string text(units, u'x');
  for (size_t i = 0; i < units; ++i)
    text[i] = mixed ? kCycle[i % 7] : static_cast<char16_t>(u' ' + (i * 7) % 95);
  if (mixed && units > 0 && text[units - 1] == 0xD83D) text[units - 1] = u'c';
  return text;
}

// UTF-8 of the test's own, lone surrogates as U+FFFD.
std::string Body(char form, const std::string& utf8) {
  std::string digits = form == 'R' ? Rc4Hex(kDate, utf8) : XorHex(kDate, utf8);
  return std::string("<Version>3.2</Version><OSVersion>W.10.0.19045.0.0.9</OSVersion>") + "<Date>" +
         kDate +
         "</Date><Locale>1033</Locale>"
         "<ID>{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}</ID>"
         "<Encrypted C=\"" +
         form + "\">" + digits + "</Encrypted>";
}

long Count(const std::string& operation) {
  const auto& trace = fake_machine().trace;
  return static_cast<long>(std::count(trace.begin(), trace.end(), operation));
}

}  // namespace

// Around the buffer's size and well past it, in ASCII and in characters of
// every width: the record is the one the whole text gives, a record that
// fits in the buffer goes out in one write, and a longer one in several
// with its header written over the room left for it.
TEST_F(RecordStream, LongRecordsAreTheRecordsOfTheWholeText) {
  const size_t sizes[] = {RECORD_BUFFER_BYTES / 2 - 1024, RECORD_BUFFER_BYTES / 2 + 1,
                          3 * RECORD_BUFFER_BYTES, 1 << 20};
  for (size_t units : sizes) {
    for (bool mixed : {false, true}) {
      SCOPED_TRACE(std::to_string(units) + (mixed ? " mixed units" : " ASCII units"));
      Arrange();
      std::u16string text = Text(units, mixed);
      std::string utf8 = Utf8Of(text);
      ASSERT_EQ(WriteAppInfoW(u"long.xml", nullptr, text.c_str()), 1);
      std::string record = fake_record(u"long.KTQ");
      EXPECT_TRUE(record == WholeRecord(Body('R', utf8))) << "not the record of the whole text";
      EXPECT_EQ(DecipherPayload(record), utf8);
      EXPECT_EQ(fake_files_in(kFolder), std::vector<std::u16string>{u"long.KTQ"});
      bool whole = record.size() + 1 <= RECORD_BUFFER_BYTES;
      long pieces =
          static_cast<long>((record.size() + RECORD_BUFFER_BYTES - 1) / RECORD_BUFFER_BYTES);
      if (whole) {
        EXPECT_EQ(Count("file_write"), 1);
      } else {
        EXPECT_GE(Count("file_write"), std::max(pieces, 2L))
            << "no piece is larger than the buffer";
      }
      EXPECT_EQ(Count("file_write_at"), whole ? 0 : 1);
      EXPECT_TRUE(fake_all_released());
    }
  }
}

// The heap a call takes, counted by the fake, stays within 256 KiB however
// long the text; a short one takes about its record's size.
TEST_F(RecordStream, PeakHeapOfACallIsBoundedWhateverTheTextsLength) {
  for (size_t units : {size_t{1024}, size_t{1} << 20, size_t{6} << 20}) {
    for (bool mixed : {false, true}) {
      SCOPED_TRACE(std::to_string(units) + (mixed ? " mixed units" : " ASCII units"));
      Arrange();
      std::u16string text = Text(units, mixed);
      ASSERT_EQ(WriteAppInfoW(u"heap.xml", nullptr, text.c_str()), 1);
      size_t peak = fake_machine().heap_peak_bytes;
      EXPECT_LE(peak, kHeapBound);
      if (units == 1024) {
        EXPECT_GT(peak, 2 * Utf8Of(text).size()) << "the record's own block";
      }
      EXPECT_EQ(fake_machine().heap_bytes, 0u);
    }
  }
}

// RC4 refused at any piece, the first, a later one or the final one, after
// pieces were written: the whole record is made again in the XOR form, and
// the first temporary file is gone.
TEST_F(RecordStream, Rc4RefusedAtAnyPieceGivesTheWholeRecordInTheXorForm) {
  const FaultRule faults[] = {{"rc4_encrypt_part", 1, FaultKind::kTransient},
                              {"rc4_encrypt_part", 2, FaultKind::kTransient},
                              {"rc4_encrypt", 1, FaultKind::kTransient},
                              {"rc4_encrypt_part", 2, FaultKind::kPersistent}};
  std::u16string text = Text(3 * RECORD_BUFFER_BYTES, true);
  std::string utf8 = Utf8Of(text);
  for (const FaultRule& fault : faults) {
    SCOPED_TRACE(fault.operation + " #" + std::to_string(fault.nth));
    Arrange();
    fake_fail(fault.operation, fault.nth, fault.kind);
    ASSERT_EQ(WriteAppInfoW(u"x.xml", nullptr, text.c_str()), 1);
    EXPECT_EQ(fake_machine().failed.size(), 1u);
    EXPECT_TRUE(fake_record(u"x.KTQ") == WholeRecord(Body('X', utf8))) << "not the XOR record";
    EXPECT_EQ(fake_files_in(kFolder), std::vector<std::u16string>{u"x.KTQ"});
    EXPECT_TRUE(fake_all_released());
  }
}

namespace {

// bytes bytes of the fake's Latin-1 code page, every value but 0 in turn,
// and the same text as the wide call takes it.
std::string AnsiText(size_t bytes) {
  std::string text(bytes, 'x');
  for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>(1 + (i * 37) % 255);
  return text;
}

std::u16string WideOf(const std::string& ansi) {
  std::u16string wide(ansi.size(), u'x');
  for (size_t i = 0; i < ansi.size(); ++i) wide[i] = static_cast<unsigned char>(ansi[i]);
  return wide;
}

}  // namespace

// The ANSI call converts its text a window at a time: around the window's
// and the buffer's sizes and far past them, its record is byte for byte the
// wide call's for the converted text, and its heap stays within the bound.
TEST_F(RecordStream, AnsiRecordsAreTheWideRecordsWithinTheHeapBound) {
  const size_t sizes[] = {0,
                          64,
                          ANSI_WINDOW_UNITS - 1,
                          ANSI_WINDOW_UNITS,
                          ANSI_WINDOW_UNITS + 1,
                          RECORD_BUFFER_BYTES / 2 + 1,
                          3 * RECORD_BUFFER_BYTES,
                          size_t{6} << 20};
  for (size_t bytes : sizes) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    Arrange();
    std::string ansi = AnsiText(bytes);
    ASSERT_EQ(WriteAppInfoA("ansi.xml", "", ansi.c_str()), 1);
    size_t peak = fake_machine().heap_peak_bytes;
    std::string viaAnsi = fake_record(u"ansi.KTQ");
    EXPECT_LE(peak, kHeapBound);
    EXPECT_EQ(fake_machine().heap_bytes, 0u);
    EXPECT_TRUE(fake_all_released());
    std::u16string wide = WideOf(ansi);
    EXPECT_TRUE(viaAnsi == WholeRecord(Body('R', Utf8Of(wide)))) << "not the record of the text";
    Arrange();
    ASSERT_EQ(WriteAppInfoW(u"ansi.xml", nullptr, wide.c_str()), 1);
    EXPECT_TRUE(fake_record(u"ansi.KTQ") == viaAnsi) << "not the wide call's record";
  }
}

// A window that cannot be converted while the record is written, the first
// or a later one, or the read that finds the text's end: the call gives 0
// and leaves neither a record nor a temporary file. RC4 refused after
// windows were read reads the text again from its start for the XOR form.
TEST_F(RecordStream, AnsiWindowsThatFailLeaveNothingAndRc4RefusedReadsAgain) {
  std::string ansi = AnsiText(3 * RECORD_BUFFER_BYTES);
  Arrange();
  ASSERT_EQ(WriteAppInfoA("a.xml", "", ansi.c_str()), 1);
  const long reads = Count("ansi_text_read");
  ASSERT_GE(reads, 2 * 4) << "the measure and the record each read several windows";
  const long measureReads = reads / 2;
  const long failing[] = {measureReads + 1, measureReads + 2, reads};
  for (long nth : failing) {
    SCOPED_TRACE("ansi_text_read #" + std::to_string(nth));
    Arrange();
    fake_fail("ansi_text_read", nth, FaultKind::kTransient);
    EXPECT_EQ(WriteAppInfoA("a.xml", "", ansi.c_str()), 0);
    EXPECT_EQ(fake_files_in(kFolder), std::vector<std::u16string>{});
    EXPECT_TRUE(fake_all_released());
  }
  Arrange();
  fake_fail("rc4_encrypt_part", 2, FaultKind::kTransient);
  ASSERT_EQ(WriteAppInfoA("x.xml", "", ansi.c_str()), 1);
  EXPECT_TRUE(fake_record(u"x.KTQ") == WholeRecord(Body('X', Utf8Of(WideOf(ansi)))));
  EXPECT_EQ(Count("ansi_text_open"), 3) << "the measure, the RC4 form and the XOR form";
  EXPECT_EQ(fake_files_in(kFolder), std::vector<std::u16string>{u"x.KTQ"});
  EXPECT_TRUE(fake_all_released());
}
