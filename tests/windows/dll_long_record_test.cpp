// Records longer than the DLL's buffer: streamed into the temporary file in
// pieces, RC4 in blocks that are not final, the header written last over the
// room left for it. Read back here by this program's own means, and the
// heap the DLL takes for them counted through its imports.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "dll_heap_count.h"
#include "record_check.h"
#include "zentor/appinfo.h"

using namespace record_check;

namespace {

const long long kHeapBound = 256 * 1024;

// units UTF-16 units: a cycle of one- to four-byte characters, with a pair
// that the pieces' ends fall on at every place.
std::wstring Text(size_t units) {
  static const wchar_t kCycle[] = {L'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, L'b', 0x00FC};
  std::wstring text(units, L'x');
  for (size_t i = 0; i < units; ++i) text[i] = kCycle[i % 7];
  if (units > 0 && text[units - 1] == 0xD83D) text[units - 1] = L'c';
  return text;
}

std::string Utf8Of(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], size,
                      nullptr, nullptr);
  return utf8;
}

}  // namespace

// A text of a little over a piece and one of many pieces: whole records with
// the SUM of their body, the payload the text's own UTF-8.
TEST(LongRecord, IsWholeAndItsPayloadTheText) {
  for (size_t units : {size_t{40000}, size_t{1} << 20}) {
    SCOPED_TRACE(std::to_string(units) + " units");
    std::wstring text = Text(units);
    ASSERT_EQ(WriteAppInfoW(L"long-record.xml", nullptr, text.c_str()), 1);
    Record record;
    ASSERT_TRUE(ReadRecord(L"long-record.KTQ", &record));
    EXPECT_EQ(record.sum, Md5Hex(record.body));
    EXPECT_EQ(record.cipher, "R");
    std::optional<std::string> payload = DecipherPayload(record);
    ASSERT_TRUE(payload.has_value());
    EXPECT_TRUE(*payload == Utf8Of(text)) << "the payload is not the text";
  }
}

// The heap the DLL itself takes for one call stays within 256 KiB however
// long the text; the count is real, since a short text's call holds at
// least its record.
TEST(LongRecord, HeapTheDllTakesIsBoundedWhateverTheTextsLength) {
  ASSERT_TRUE(dll_heap_count_start());
  for (size_t units : {size_t{1024}, size_t{1} << 20, size_t{16} << 20}) {
    SCOPED_TRACE(std::to_string(units) + " units");
    std::wstring text = Text(units);
    dll_heap_reset_peak();
    ASSERT_EQ(WriteAppInfoW(L"long-heap.xml", nullptr, text.c_str()), 1);
    long long peak = dll_heap_peak_above_reset();
    EXPECT_LE(peak, kHeapBound);
    if (units == 1024) {
      EXPECT_GE(peak, static_cast<long long>(2 * Utf8Of(text).size()));
    }
    std::printf("[ figures  ] %zu units: peak heap of the DLL %lld bytes\n", units, peak);
  }
}
