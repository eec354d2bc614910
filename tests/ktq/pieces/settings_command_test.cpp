#include "settings_command.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "refusal_reasons.h"

namespace {

using ktq::ValueType;

// 2025-01-31T00:00:00Z counted the slow way: whole days since 1601-01-01.
uint64_t file_time_of_2025_01_31() {
  uint64_t days = 0;
  for (int year = 1601; year < 2025; ++year) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    days += leap ? 366 : 365;
  }
  days += 30;  // January 1 to January 31
  return days * 24 * 60 * 60 * 10'000'000;
}

std::string le(uint64_t value, size_t size) {
  std::string bytes;
  for (size_t n = 0; n < size; ++n) bytes += static_cast<char>(value >> (8 * n) & 0xFF);
  return bytes;
}

TEST(SettingsValueTest, EncodesEachType) {
  const uint64_t now = 133'900'000'000'000'000;
  struct Case {
    ValueType type;
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {ValueType::kDword, "7", le(7, 4)},
      {ValueType::kDword, "0x10000", le(0x10000, 4)},
      {ValueType::kDword, "4294967295", le(0xFFFFFFFF, 4)},
      {ValueType::kQword, "2025-01-31", le(file_time_of_2025_01_31(), 8)},
      {ValueType::kQword, "2025-01-31T00:00:01Z", le(file_time_of_2025_01_31() + 10'000'000, 8)},
      {ValueType::kQword, "now", le(now, 8)},
      {ValueType::kQword, "18446744073709551615", le(UINT64_MAX, 8)},
      {ValueType::kSz, "{AB}", std::string("{\0A\0B\0}\0\0\0", 10)},
      {ValueType::kSz, "\xC3\xBC\xF0\x9F\x98\x80", std::string("\xFC\0\x3D\xD8\x00\xDE\0\0", 8)},
      {ValueType::kSz, "", std::string(2, '\0')},
      {ValueType::kBinary, "0aFF", "\x0A\xFF"},
      {ValueType::kBinary, "", ""},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ktq::encode_value(c.type, c.text, now, &error), c.bytes) << c.text << ": " << error;
  }
}

TEST(SettingsValueTest, RefusesBadValues) {
  const std::pair<ValueType, const char*> cases[] = {
      {ValueType::kDword, "4294967296"}, {ValueType::kDword, "-1"},
      {ValueType::kDword, "7x"},         {ValueType::kDword, ""},
      {ValueType::kQword, "2025-02-29"}, {ValueType::kQword, "1600-12-31"},
      {ValueType::kQword, "2025-1-31"},  {ValueType::kQword, "yesterday"},
      {ValueType::kSz, "\xFF"},          {ValueType::kBinary, "abc"},
      {ValueType::kBinary, "0g"},
  };
  for (const auto& [type, text] : cases) {
    std::string error;
    EXPECT_FALSE(ktq::encode_value(type, text, 0, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(SettingsValueTest, FormatsFileTimesAsUtc) {
  EXPECT_EQ(ktq::format_file_time(file_time_of_2025_01_31()), "2025-01-31T00:00:00Z");
  EXPECT_EQ(ktq::format_file_time(0), "1601-01-01T00:00:00Z");
  EXPECT_EQ(ktq::format_file_time(file_time_of_2025_01_31() - 10'000'000), "2025-01-30T23:59:59Z");
}

TEST(SettingsValueTest, RefusesNamesOutsideTheFolder) {
  for (const char* name : {"", "a/b", "/etc", "..", "x..y", "."})
    EXPECT_FALSE(ktq::check_value_name(name).empty()) << name;
  for (const char* name : {"InstallDate", "guid", "a.b", "My Value"})
    EXPECT_TRUE(ktq::check_value_name(name).empty()) << name;
}

// ktq names the record the library wrote by asking the library's own join.
TEST(RecordPathTest, ReplacesTheExtensionOfTheFinalComponent) {
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"app.xml", "app.KTQ"},
      {u"app", "app.KTQ"},
      {u"a.b.c", "a.b.KTQ"},
      {u"dir.d/file", "dir.d/file.KTQ"},
      {u"sub/x.txt", "sub/x.KTQ"},
      {u"a.b c", "a.b c.KTQ"},
      {u"my app.txt", "my app.KTQ"},
      {u"sub\\x.txt", "sub/x.KTQ"},
      {u"Gr\u00FC\u00DFe.txt", "Grüße.KTQ"},
  };
  const char* saved = std::getenv("ZENTOR_ROOT");
  std::string previous = saved != nullptr ? saved : "";
  setenv("ZENTOR_ROOT", "/r", 1);
  for (const auto& [name, record] : cases) {
    EXPECT_EQ(ktq::library_record_path(name), std::string("/r/var/lib/KestrinZentor/") + record)
        << record;
  }
  EXPECT_EQ(ktq::library_record_path(u"../x.txt"), std::nullopt);
  if (saved != nullptr)
    setenv("ZENTOR_ROOT", previous.c_str(), 1);
  else
    unsetenv("ZENTOR_ROOT");
}

}  // namespace

TEST(SettingsNameTest, KnownNamesInAnyCaseGiveTheLibrarysSpelling) {
  const std::pair<const char*, const char*> known[] = {{"InstallDate", "InstallDate"},
                                                       {"installdate", "InstallDate"},
                                                       {"GUID", "guid"},
                                                       {"Guid", "guid"},
                                                       {"unsupportmajor", "UnsupportMajor"},
                                                       {"UNSUPPORTMINOR", "UnsupportMinor"}};
  for (const auto& [typed, canonical] : known)
    EXPECT_EQ(ktq::canonical_value_name(typed), canonical) << typed;
  for (const char* unknown : {"", "Install Date", "InstallDat", "InstallDates", "guid2", "Other"}) {
    EXPECT_EQ(ktq::canonical_value_name(unknown), std::nullopt) << unknown;
  }
}
