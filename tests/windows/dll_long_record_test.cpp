// Records longer than the DLL's buffer: streamed into the temporary file in
// pieces, RC4 in blocks that are not final, the header written last over the
// room left for it. Read back here by this program's own means, and the
// heap the DLL takes for them counted through its imports.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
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

namespace {

// bytes bytes of the ANSI code page: every value but 0 in turn, so that the
// windows the DLL converts end at every place against the text.
std::string AnsiText(size_t bytes) {
  std::string text(bytes, 'x');
  for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>(1 + (i * 37) % 255);
  return text;
}

// The whole text converted at once, as the ANSI call's own conversion did
// before it converted a window at a time.
std::wstring WideOf(const std::string& ansi) {
  int units = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, &wide[0], units);
  wide.resize(static_cast<size_t>(units - 1));
  return wide;
}

}  // namespace

// A long ANSI text gives the body that the wide call gives for the whole
// text converted at once, and its payload is that text's UTF-8.
TEST(LongRecord, AnsiTextGivesTheWideCallsRecord) {
  // Run again on a system of another code page, which is named here.
  if (const char* expected = std::getenv("ZENTOR_EXPECTED_ACP")) {
    ASSERT_EQ(GetACP(), static_cast<UINT>(std::strtoul(expected, nullptr, 10)));
  }
  for (size_t bytes : {size_t{40000}, size_t{1} << 20}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    std::string ansi = AnsiText(bytes);
    std::wstring wide = WideOf(ansi);
    Record via_ansi, via_wide;
    // The run under another code page may share this data folder at the same
    // time: each code page writes records of its own names.
    std::string acp = std::to_string(GetACP());
    std::string ansi_name = "long-ansi-" + acp;
    std::wstring wide_name = L"long-wide-" + std::wstring(acp.begin(), acp.end());
    // The two calls may fall in different seconds: then their dates differ.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ASSERT_EQ(WriteAppInfoA((ansi_name + ".xml").c_str(), "", ansi.c_str()), 1);
      ASSERT_EQ(WriteAppInfoW((wide_name + L".xml").c_str(), nullptr, wide.c_str()), 1);
      ASSERT_TRUE(
          ReadRecord(std::wstring(ansi_name.begin(), ansi_name.end()) + L".KTQ", &via_ansi));
      ASSERT_TRUE(ReadRecord(wide_name + L".KTQ", &via_wide));
      if (via_ansi.date == via_wide.date) break;
    }
    EXPECT_EQ(via_ansi.sum, Md5Hex(via_ansi.body));
    EXPECT_TRUE(via_ansi.body == via_wide.body) << "not the wide call's record";
    std::optional<std::string> payload = DecipherPayload(via_ansi);
    ASSERT_TRUE(payload.has_value());
    EXPECT_TRUE(*payload == Utf8Of(wide)) << "the payload is not the text";
  }
}

// The ANSI call converts its text a window at a time as the record streams:
// the heap the DLL takes stays within the same bound.
TEST(LongRecord, HeapTheDllTakesForAnAnsiTextIsBoundedWhateverItsLength) {
  ASSERT_TRUE(dll_heap_count_start());
  for (size_t bytes : {size_t{1024}, size_t{1} << 20, size_t{16} << 20}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    std::string text = AnsiText(bytes);
    dll_heap_reset_peak();
    ASSERT_EQ(WriteAppInfoA("long-heap.xml", "", text.c_str()), 1);
    long long peak = dll_heap_peak_above_reset();
    EXPECT_LE(peak, kHeapBound);
    if (bytes == 1024) {
      EXPECT_GE(peak, static_cast<long long>(2 * bytes));
    }
    std::printf("[ figures  ] ANSI %zu bytes: peak heap of the DLL %lld bytes\n", bytes, peak);
  }
}
