// The heap one call of the port's library takes, counted over every block
// of the process: within 256 KiB whatever the survey text's length, since
// a long record streams through one buffer of bounded size.
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <ctime>
#include <string>

#include "counting_allocator.h"
#include "scratch_machine.h"
#include "zentor/appinfo.h"

namespace {

const size_t kHeapBound = 256 * 1024;
const uint64_t kTicksPerSecond = 10000000ull;
const uint64_t kSecondsTo1970 = 11644473600ull;

class HeapBound : public ScratchMachine {
 protected:
  void SetUp() override {
    ScratchMachine::SetUp();
    uint64_t now = (static_cast<uint64_t>(time(nullptr)) + kSecondsTo1970) * kTicksPerSecond;
    write_setting("InstallDate", little_endian(now - 86400 * kTicksPerSecond, 8));
    write_setting("guid", utf16le_text(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"));
    write_file("etc/locale.conf", "LANG=de_DE.UTF-8\n");
  }

  // The peak heap of one call above what the process held before it.
  size_t peak_of_call(const std::u16string& text) {
    counting_allocator_reset_peak();
    int written = WriteAppInfoW(u"heap.xml", nullptr, text.c_str());
    size_t peak = counting_allocator_peak_above_reset();
    EXPECT_EQ(written, 1);
    return peak;
  }
};

// units UTF-16 units, ASCII or a cycle of one- to four-byte characters.
std::u16string Text(size_t units, bool mixed) {
  static const char16_t kCycle[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00};
  std::u16string text(units, u'x');
  for (size_t i = 0; i < units; ++i)
    text[i] = mixed ? kCycle[i % 5] : static_cast<char16_t>(u' ' + (i * 7) % 95);
  if (mixed && units > 0 && text[units - 1] == 0xD83D) text[units - 1] = u'c';
  return text;
}

}  // namespace

// The first call of the process (the libraries' first use included) and
// later ones, short and long: a long one holds no more than the bound, and
// the count is real, since a 1 KiB text's call holds at least its record.
TEST_F(HeapBound, PeakHeapOfOneCallIsWithin256KiBWhateverTheTextsLength) {
  size_t first = peak_of_call(Text(64, false));
  EXPECT_LE(first, kHeapBound) << "the first call of the process";
  std::cout << "[ figures  ] the process's first call: peak heap " << first << " bytes\n";
  for (size_t units : {size_t{1} << 10, size_t{1} << 20, size_t{16} << 20}) {
    for (bool mixed : {false, true}) {
      SCOPED_TRACE(std::to_string(units) + (mixed ? " mixed units" : " ASCII units"));
      std::u16string text = Text(units, mixed);
      size_t peak = peak_of_call(text);
      EXPECT_LE(peak, kHeapBound);
      if (units == 1024) {
        EXPECT_GE(peak, 2 * units) << "the record's own block was not counted";
      }
      std::cout << "[ figures  ] " << units << (mixed ? " mixed" : " ASCII")
                << " units: peak heap of the call " << peak << " bytes\n";
    }
  }
}

// A call that sweeps the folder for stale temporary files reads the folder's
// listing as well, with the record's buffer held: still within the bound.
TEST_F(HeapBound, ACallThatSweepsTheFolderStaysWithinTheBound) {
  ASSERT_EQ(WriteAppInfoW(u"first.xml", nullptr, u"x"), 1);
  const std::filesystem::path folder = root() / "var/lib/KestrinZentor";
  const std::filesystem::path stale = folder / "~ktq0123456789ABCDEF.tmp";
  write_file("var/lib/KestrinZentor/~ktq0123456789ABCDEF.tmp", "left by a dead writer");
  struct timeval old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  ASSERT_EQ(utimes(stale.c_str(), old), 0);
  ASSERT_EQ(utimes(folder.c_str(), old), 0);
  size_t peak = peak_of_call(Text(4 << 20, false));
  EXPECT_FALSE(std::filesystem::exists(stale)) << "the call did not sweep the folder";
  EXPECT_LE(peak, kHeapBound);
  std::cout << "[ figures  ] a sweeping call of 4 Mi units: peak heap " << peak << " bytes\n";
}

namespace {

// bytes bytes of UTF-8 in a cycle of one- to four-byte characters and a
// byte that is no UTF-8, or of Latin-1 (every value but 0).
std::string AnsiText(size_t bytes, bool utf8) {
  static const char kCycle[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
  std::string text;
  text.reserve(bytes + sizeof kCycle);
  while (text.size() < bytes) {
    if (utf8) {
      text += kCycle;
    } else {
      text += static_cast<char>(1 + text.size() % 255);
    }
  }
  return text;
}

}  // namespace

// The ANSI call converts its text a window at a time, as the record streams:
// its heap stays within the same bound, in UTF-8 and in a Latin code page,
// and the count is real, since a 1 KiB text's call holds its record.
TEST_F(HeapBound, PeakHeapOfOneAnsiCallIsWithin256KiBWhateverTheTextsLength) {
  for (bool utf8 : {true, false}) {
    write_file("etc/locale.conf", utf8 ? "LANG=de_DE.UTF-8\n" : "LANG=de_DE.ISO-8859-1\n");
    for (size_t bytes : {size_t{1} << 10, size_t{1} << 20, size_t{16} << 20}) {
      SCOPED_TRACE(std::to_string(bytes) + (utf8 ? " bytes of UTF-8" : " bytes of Latin-1"));
      std::string text = AnsiText(bytes, utf8);
      counting_allocator_reset_peak();
      int written = WriteAppInfoA("heap.xml", "", text.c_str());
      size_t peak = counting_allocator_peak_above_reset();
      EXPECT_EQ(written, 1);
      EXPECT_LE(peak, kHeapBound);
      if (bytes == 1024) {
        EXPECT_GE(peak, 2 * bytes) << "the record's own block was not counted";
      }
      std::cout << "[ figures  ] ANSI " << (utf8 ? "UTF-8 " : "Latin-1 ") << bytes
                << " bytes: peak heap of the call " << peak << " bytes\n";
    }
  }
}
