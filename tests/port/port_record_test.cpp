// The port's library end to end: one call, one record under the scratch
// machine, read back byte for byte.
#include <expat.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto_primitives.h"
#include "scratch_machine.h"
#include "test_hex.h"
#include "zentor/appinfo.h"

namespace fs = std::filesystem;

namespace {

const char kGuid[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
const char kHeaderStart[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><KestrinLumoApplication SUM=\"";
const char kFooter[] = "</KestrinLumoApplication>";
const uint64_t kTicksPerSecond = 10000000ull;
const uint64_t kSecondsTo1970 = 11644473600ull;

uint64_t file_time_now() {
  return (static_cast<uint64_t>(time(nullptr)) + kSecondsTo1970) * kTicksPerSecond;
}

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// The payload read back: RC4 keyed with the MD5 of the record's date text.
std::string decipher(const std::string& hex, const std::string& date_text) {
  uint8_t key[16];
  if (!md5_digest(date_text.data(), date_text.size(), key)) return "<no md5>";
  std::vector<uint8_t> bytes = BytesOfHex(hex);
  Rc4State state;
  rc4_init(&state, key, sizeof key);
  rc4_apply(&state, bytes.data(), bytes.size());
  return std::string(bytes.begin(), bytes.end());
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// Header, body and footer of one record, and the body's pieces.
struct Record {
  std::string header, body, footer, sum;
  std::smatch pieces;
  bool parsed = false;
};

const std::regex kBodyPattern(
    "<Version>3\\.2</Version>"
    "<OSVersion>W\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)</OSVersion>"
    "<Date>([^<]*)</Date>"
    "<Locale>(\\d+)</Locale>"
    "<ID>([^<]*)</ID>"
    "<Encrypted C=\"([RX])\">([0-9A-F]*)</Encrypted>");

enum Piece {
  OS_MAJOR = 1,
  OS_MINOR,
  OS_BUILD,
  SP_MAJOR,
  SP_MINOR,
  ARCHITECTURE,
  DATE,
  LOCALE,
  ID,
  CIPHER,
  PAYLOAD,
};

class PortRecord : public ScratchMachine {
 protected:
  void SetUp() override {
    ScratchMachine::SetUp();
    write_setting("InstallDate", little_endian(file_time_now() - 86400 * kTicksPerSecond, 8));
    write_setting("guid", utf16le_text(to_u16(kGuid)));
    write_file("etc/locale.conf", "# the machine's language\nLANG=de_DE.UTF-8\n");
  }

  fs::path data_folder() const { return root() / "var/lib/KestrinZentor"; }

  // Splits the file into header, body and footer and matches the body.
  void read_record(const fs::path& path, Record* record) {
    std::string file = content_of(path);
    const size_t start = sizeof kHeaderStart - 1;
    const size_t header_size = start + 32 + 2;
    const size_t footer_size = sizeof kFooter - 1;
    ASSERT_GE(file.size(), header_size + footer_size) << file;
    record->header = file.substr(0, header_size);
    record->footer = file.substr(file.size() - footer_size);
    record->body = file.substr(header_size, file.size() - header_size - footer_size);
    ASSERT_EQ(record->header.substr(0, start), kHeaderStart);
    ASSERT_EQ(record->header.substr(start + 32), "\">");
    record->sum = record->header.substr(start, 32);
    ASSERT_EQ(record->footer, kFooter);
    ASSERT_TRUE(std::regex_match(record->body, record->pieces, kBodyPattern)) << record->body;
    record->parsed = true;
  }
};

TEST_F(PortRecord, WideCallWritesTheWholeRecord) {
  ScopedEnv tz("TZ", "Asia/Kolkata");
  ScopedUmask mask(022);
  time_t before = time(nullptr);
  ASSERT_EQ(WriteAppInfoW(u"sample.xml", nullptr, u"Gr\u00FC\u00DFe \u2713"), 1);
  time_t after = time(nullptr);

  EXPECT_EQ(names_in(data_folder()), std::set<std::string>{"sample.KTQ"});
  EXPECT_EQ(mode_of(data_folder()), 0777);
  EXPECT_EQ(mode_of(data_folder() / "sample.KTQ"), 0666);

  Record record;
  read_record(data_folder() / "sample.KTQ", &record);
  ASSERT_TRUE(record.parsed);
  uint8_t digest[16];
  ASSERT_EQ(md5_digest(record.body.data(), record.body.size(), digest), 1);
  EXPECT_EQ(record.sum, HexOf(digest, 16));

  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  unsigned major = 0, minor = 0, build = 0;
  std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
  const std::smatch& piece = record.pieces;
  EXPECT_EQ(piece[OS_MAJOR].str(), std::to_string(major));
  EXPECT_EQ(piece[OS_MINOR].str(), std::to_string(minor));
  EXPECT_EQ(piece[OS_BUILD].str(), std::to_string(build));
  EXPECT_EQ(piece[SP_MAJOR].str() + "." + piece[SP_MINOR].str(), "0.0");
  if (std::string(names.machine) == "x86_64") {
    EXPECT_EQ(piece[ARCHITECTURE].str(), "9");
  }
  if (std::string(names.machine) == "aarch64") {
    EXPECT_EQ(piece[ARCHITECTURE].str(), "12");
  }

  // Kolkata keeps no daylight time, so the wall clock less 5:30 is UTC.
  std::string date = piece[DATE].str();
  struct tm fields = {};
  ASSERT_TRUE(strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &fields) != nullptr) << date;
  time_t stamped = timegm(&fields) - 330 * 60;
  EXPECT_GE(stamped, before) << date;
  EXPECT_LE(stamped, after) << date;
  EXPECT_EQ(date.substr(19), "+05:30");

  EXPECT_EQ(piece[LOCALE].str(), "1031");
  EXPECT_EQ(piece[ID].str(), kGuid);
  EXPECT_EQ(piece[CIPHER].str(), "R");
  EXPECT_EQ(decipher(piece[PAYLOAD].str(), date),
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x9C\x93");
}

// The zone's base offset, never the daylight one: New York is -05:00 and
// Sydney +10:00 all year, and one of them is always in daylight time.
TEST_F(PortRecord, DateCarriesTheZonesBaseOffset) {
  struct Case {
    const char* zone;
    const char* offset;
  };
  const Case cases[] = {
      {"America/St_Johns", "-03:30"},
      {"UTC", "+00:00"},
      {"America/New_York", "-05:00"},
      {"Australia/Sydney", "+10:00"},
  };
  for (const Case& c : cases) {
    ScopedEnv tz("TZ", c.zone);
    ASSERT_EQ(WriteAppInfoW(u"zone", nullptr, u"z"), 1) << c.zone;
    Record record;
    read_record(data_folder() / "zone.KTQ", &record);
    ASSERT_TRUE(record.parsed) << c.zone;
    EXPECT_EQ(record.pieces[DATE].str().substr(19), c.offset) << c.zone;
  }
}

TEST_F(PortRecord, AnExistingFolderKeepsItsModeAndARecordIsReplaced) {
  fs::create_directories(data_folder());
  fs::permissions(data_folder(), fs::perms::owner_all);
  ASSERT_EQ(WriteAppInfoW(u"app.xml", nullptr, u"first survey answer"), 1);
  ASSERT_EQ(WriteAppInfoW(u"app.xml", nullptr, u"2nd"), 1);
  EXPECT_EQ(mode_of(data_folder()), 0700);
  EXPECT_EQ(names_in(data_folder()), std::set<std::string>{"app.KTQ"});
  Record record;
  read_record(data_folder() / "app.KTQ", &record);
  ASSERT_TRUE(record.parsed);
  EXPECT_EQ(decipher(record.pieces[PAYLOAD].str(), record.pieces[DATE].str()), "2nd");
}

// The ANSI texts are read in the code page of the machine's LANG, and a
// non-ASCII record name lands on disk as UTF-8.
TEST_F(PortRecord, AnsiCallConvertsFromTheMachinesCodePage) {
  write_file("etc/locale.conf", "LANG=de_DE.ISO-8859-1\n");
  ASSERT_EQ(WriteAppInfoA("caf\xE9.xml", "", "caf\xE9"), 1);
  fs::path path = data_folder() / "caf\xC3\xA9.KTQ";
  ASSERT_TRUE(fs::exists(path));
  Record record;
  read_record(path, &record);
  ASSERT_TRUE(record.parsed);
  EXPECT_EQ(record.pieces[LOCALE].str(), "1031");
  EXPECT_EQ(decipher(record.pieces[PAYLOAD].str(), record.pieces[DATE].str()), "caf\xC3\xA9");
}

// In Shift-JIS, as in Windows' code page 932, the control characters, DEL,
// backslash and tilde are themselves, in the record's name and in its text.
TEST_F(PortRecord, ShiftJisCallKeepsControlsAsWindowsDoes) {
  // DEL and two controls; "\x7F" ends its literal, as b is a hex digit.
  const std::string controls = std::string("a\x7F") + "b\x1A\x1C";
  write_file("etc/locale.conf", "LANG=ja_JP.SJIS\n");
  const std::string text = controls + "\\~\x82\xA0";
  ASSERT_EQ(WriteAppInfoA((controls + ".xml").c_str(), "", text.c_str()), 1);
  EXPECT_EQ(names_in(data_folder()), std::set<std::string>{controls + ".KTQ"});
  Record record;
  read_record(data_folder() / (controls + ".KTQ"), &record);
  ASSERT_TRUE(record.parsed);
  EXPECT_EQ(decipher(record.pieces[PAYLOAD].str(), record.pieces[DATE].str()),
            controls + "\\~\xE3\x81\x82");
}

TEST_F(PortRecord, ClosedGateLeavesNoTrace) {
  write_setting("InstallDate",
                little_endian(file_time_now() - 1440ull * 86400 * kTicksPerSecond, 8));
  EXPECT_EQ(WriteAppInfoW(u"sample.xml", nullptr, u"text"), 0);
  EXPECT_FALSE(fs::exists(data_folder()));
}

TEST_F(PortRecord, MissingIdentifierGivesAnEmptyId) {
  fs::remove(root() / "etc/Kestrin/Zentor/guid");
  ASSERT_EQ(WriteAppInfoW(u"noid", nullptr, u""), 1);
  Record record;
  read_record(data_folder() / "noid.KTQ", &record);
  ASSERT_TRUE(record.parsed);
  EXPECT_EQ(record.pieces[ID].str(), "");
  EXPECT_EQ(record.pieces[PAYLOAD].str(), "");
}

// Whether an XML reader takes the document whole.
bool well_formed(const std::string& document) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  bool parsed =
      XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parsed;
}

// Whatever the identifier holds, the record is well-formed XML and the ID
// still closes.
TEST_F(PortRecord, AnyIdentifierGivesAWellFormedRecord) {
  const std::u16string guids[] = {
      u"a\x01"
      u"b\x1F"
      u"c",
      u"\xFFFE\xFFFF",
      u"x\xD800y\xDC00",
      u"<&>\x0B\t\r\n",
      std::u16string(60, u'\x02') + u"&",
      std::u16string(118, u'x') + u"\x7F\xFFFF",
  };
  for (const std::u16string& guid : guids) {
    write_setting("guid", utf16le_text(guid));
    ASSERT_EQ(WriteAppInfoW(u"odd-id", nullptr, u"t"), 1);
    std::string file = content_of(data_folder() / "odd-id.KTQ");
    EXPECT_TRUE(well_formed(file)) << file;
    Record record;
    read_record(data_folder() / "odd-id.KTQ", &record);
    EXPECT_TRUE(record.parsed) << file;
  }
}

// Calls racing on one record name each leave a whole record: readers see
// one of them, never a mixture, and no temporary file stays behind.
TEST_F(PortRecord, ConcurrentCallsOnOneNameLeaveAWholeRecord) {
  const std::u16string texts[] = {u"first writer's survey text", u"second"};
  int written[2] = {0, 0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        written[t] += WriteAppInfoW(u"shared.xml", nullptr, texts[t].c_str());
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(written[0] + written[1], 50);
  EXPECT_EQ(names_in(data_folder()), std::set<std::string>{"shared.KTQ"});
  Record record;
  read_record(data_folder() / "shared.KTQ", &record);
  ASSERT_TRUE(record.parsed);
  uint8_t digest[16];
  ASSERT_TRUE(md5_digest(record.body.data(), record.body.size(), digest));
  EXPECT_EQ(record.sum, HexOf(digest, 16));
  std::string payload = decipher(record.pieces[PAYLOAD].str(), record.pieces[DATE].str());
  EXPECT_TRUE(payload == "first writer's survey text" || payload == "second") << payload;
}

}  // namespace

namespace {

// One character of a code page: its bytes and its UTF-16 units.
struct Character {
  const char* bytes;
  std::u16string units;
};

// Characters of a code page repeated to at least bytes bytes, as the ANSI
// call takes them and as the wide call takes the same text.
void repeat_characters(const std::vector<Character>& cycle, size_t bytes, std::string* ansi,
                       std::u16string* wide) {
  for (size_t i = 0; ansi->size() < bytes; ++i) {
    *ansi += cycle[i % cycle.size()].bytes;
    *wide += cycle[i % cycle.size()].units;
  }
}

std::string date_of(const std::string& record) {
  size_t start = record.find("<Date>");
  size_t end = record.find("</Date>");
  return start == std::string::npos || end == std::string::npos ? ""
                                                                : record.substr(start, end - start);
}

}  // namespace

// A long ANSI text, converted a window at a time, gives byte for byte the
// record that the wide call gives for the same text, in code pages of one,
// two and up to four bytes a character, with a shift state, and with bytes
// the code page cannot map; the windows' ends fall inside characters and
// between the two units of a pair.
TEST_F(PortRecord, LongAnsiTextGivesTheWideCallsRecordInEveryKindOfCodePage) {
  const std::u16string smiley = u"\U0001F600";
  struct Case {
    const char* lang;
    std::vector<Character> cycle;
  };
  const Case cases[] = {
      {"de_DE.UTF-8",
       {{"a", u"a"}, {"\xC3\xA9", u"\u00E9"}, {"\xF0\x9F\x98\x80", smiley}, {"\xFF", u"\uFFFD"}}},
      {"de_DE.UTF-8", {{"\xF0\x9F\x98\x80", smiley}, {"\xE2\x82\xAC", u"\u20AC"}}},
      {"de_DE.ISO-8859-1", {{"caf", u"caf"}, {"\xE9", u"\u00E9"}, {"\xFF", u"\u00FF"}}},
      {"ja_JP.SJIS", {{"\x82\xA0", u"\u3042"}, {"x", u"x"}, {"\xA0", u"\uFFFD"}}},
      {"ja_JP.ISO-2022-JP", {{"\x1B$B\x24\x22\x1B(B", u"\u3042"}, {"yz", u"yz"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    write_file("etc/locale.conf", std::string("LANG=") + c.lang + "\n");
    std::string ansi;
    std::u16string wide;
    repeat_characters(c.cycle, 400 * 1024, &ansi, &wide);
    std::string via_ansi, via_wide;
    // The two calls may fall in different seconds: then their dates differ.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ASSERT_EQ(WriteAppInfoA("ansi.xml", "", ansi.c_str()), 1);
      ASSERT_EQ(WriteAppInfoW(u"wide.xml", nullptr, wide.c_str()), 1);
      via_ansi = content_of(data_folder() / "ansi.KTQ");
      via_wide = content_of(data_folder() / "wide.KTQ");
      if (date_of(via_ansi) == date_of(via_wide)) break;
    }
    EXPECT_EQ(via_ansi.size(), via_wide.size());
    EXPECT_TRUE(via_ansi == via_wide) << "the ANSI call's record is not the wide call's";
  }
  EXPECT_EQ(names_in(data_folder()), (std::set<std::string>{"ansi.KTQ", "wide.KTQ"}));
}
