// UTF-16 to UTF-8 and the ANSI code page of the machine's LANG.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/code_pages.h"
#include "scratch_machine.h"

namespace {

// The whole conversion, terminator included, through the size query.
std::string to_utf8(const std::u16string& text) {
  int needed = plat_utf16_to_utf8(text.c_str(), nullptr, 0);
  if (needed <= 0) return "<size query failed>";
  std::string out(static_cast<size_t>(needed), '\x7F');
  if (plat_utf16_to_utf8(text.c_str(), out.data(), needed) != needed) return "<conversion failed>";
  return out;
}

TEST(Utf16ToUtf8, ConvertsWithTheTerminatorAndReplacesLoneSurrogates) {
  struct Case {
    std::u16string text;
    std::string utf8;  // terminator included
  };
  const Case cases[] = {
      {u"", std::string("\0", 1)},
      {u"Gr\u00FC\u00DFe \u2713", std::string("Gr\xC3\xBC\xC3\x9F"
                                              "e \xE2\x9C\x93\0",
                                              12)},
      {u"\U0001F600", std::string("\xF0\x9F\x98\x80\0", 5)},
      {u"a\xD800"
       u"b",
       std::string("a\xEF\xBF\xBD"
                   "b\0",
                   6)},
      {u"\xDC00", std::string("\xEF\xBF\xBD\0", 4)},
      {u"x\xD83D", std::string("x\xEF\xBF\xBD\0", 5)},
  };
  for (const Case& c : cases) EXPECT_EQ(to_utf8(c.text), c.utf8);
}

TEST(Utf16ToUtf8, RefusesTooLittleRoomAndNoText) {
  const char16_t text[] = u"\u00E9t\u00E9";  // 5 bytes and the terminator
  char out[8] = {};
  EXPECT_EQ(plat_utf16_to_utf8(text, nullptr, 0), 6);
  // Five bytes would hold the text but not its terminator, and that counts as too little room.
  EXPECT_EQ(plat_utf16_to_utf8(text, out, 5), 0);
  EXPECT_EQ(plat_utf16_to_utf8(text, out, 6), 6);
  EXPECT_EQ(std::string(out, 6), std::string("\xC3\xA9t\xC3\xA9\0", 6));
  EXPECT_EQ(plat_utf16_to_utf8(nullptr, out, 8), 0);
  EXPECT_EQ(plat_utf16_to_utf8(nullptr, nullptr, 0), 0);
}

// Each width at its edges, and a room one byte short of each prefix: the
// conversion fails and never writes past the room it was given.
TEST(Utf16ToUtf8, EdgesOfEachWidthAndEveryShortRoom) {
  const std::u16string text = u"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFFz";
  const std::string utf8 =
      "\x7F"
      "\xC2\x80"
      "\xDF\xBF"
      "\xE0\xA0\x80"
      "\xEF\xBF\xBF"
      "\xF0\x90\x80\x80"
      "\xF4\x8F\xBF\xBF"
      "z";
  EXPECT_EQ(to_utf8(text), utf8 + std::string(1, '\0'));
  const int needed = static_cast<int>(utf8.size()) + 1;
  for (int room = 1; room < needed; ++room) {
    std::string out(static_cast<size_t>(needed) + 1, '#');
    EXPECT_EQ(plat_utf16_to_utf8(text.c_str(), out.data(), room), 0) << "room " << room;
    EXPECT_EQ(out.substr(static_cast<size_t>(room)),
              std::string(static_cast<size_t>(needed + 1 - room), '#'))
        << "room " << room;
  }
}

// Runs of ASCII are read four units at a time, and sixteen at a time from
// 32-byte aligned blocks where the machine has the vector unit for it: a
// non-ASCII character or the terminator at any place in such a word or
// block, from every start alignment, converts as unit-by-unit encoding says.
TEST(Utf16ToUtf8, EveryPositionAgainstTheWordsRead) {
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length = 0; length <= 48; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::u16string text(length, u'a');
        std::string expected(length, 'a');
        for (size_t i = 0; i < length; ++i) {
          text[i] = static_cast<char16_t>(u'!' + i);
          expected[i] = static_cast<char>('!' + i);
        }
        if (at < length) {
          text[at] = u'\u00e9';
          expected.replace(at, 1, "\xC3\xA9");
        }
        std::u16string block(offset, u'#');
        block += text;
        std::u16string shifted(block.c_str() + offset);
        EXPECT_EQ(to_utf8(shifted), expected + std::string(1, '\0'))
            << "offset " << offset << " length " << length << " at " << at;
        std::string out(expected.size() + 2, '#');
        const int needed = static_cast<int>(expected.size()) + 1;
        EXPECT_EQ(plat_utf16_to_utf8(block.c_str() + offset, out.data(), needed), needed);
        EXPECT_EQ(out.substr(0, expected.size()), expected);
        EXPECT_EQ(out[expected.size() + 1], '#');
      }
    }
  }
}

// The scans read whole words and blocks past the terminator but never past
// the page that holds it: a text that ends at the end of a page, before a
// page that cannot be read, converts at every length and alignment.
TEST(Utf16ToUtf8, TextThatEndsAtAPageBeforeAnUnreadableOne) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* area = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  for (size_t length = 0; length <= 64; ++length) {
    char16_t* text = reinterpret_cast<char16_t*>(area + page) - (length + 1);
    std::string expected;
    for (size_t i = 0; i < length; ++i) {
      text[i] = static_cast<char16_t>(u'a' + i % 26);
      expected += static_cast<char>('a' + i % 26);
    }
    text[length] = 0;
    const int needed = static_cast<int>(length) + 1;
    EXPECT_EQ(plat_utf16_to_utf8(text, nullptr, 0), needed) << "length " << length;
    std::string out(length + 1, '#');
    EXPECT_EQ(plat_utf16_to_utf8(text, out.data(), needed), needed) << "length " << length;
    EXPECT_EQ(out, expected + std::string(1, '\0'));
  }
  munmap(area, 2 * page);
}

class AnsiToUtf16 : public ScratchMachine {
 protected:
  std::u16string convert(const char* text) {
    int needed = plat_ansi_to_utf16(text, nullptr, 0);
    if (needed <= 0) return u"<size query failed>";
    std::u16string out(static_cast<size_t>(needed), u'\x7F');
    if (plat_ansi_to_utf16(text, out.data(), needed) != needed) return u"<conversion failed>";
    return out;
  }

  // The same text read in the least pieces the reader takes, terminator
  // added, as the record writer reads a survey text.
  std::u16string read_in_pieces(const char* text) {
    PlatAnsiText* ansi = nullptr;
    if (!plat_ansi_text_open(text, &ansi)) return u"<open failed>";
    std::u16string out;
    char16_t piece[PLAT_ANSI_PIECE_MIN];
    int units = 0;
    do {
      if (!plat_ansi_text_read(ansi, piece, PLAT_ANSI_PIECE_MIN, &units)) {
        plat_ansi_text_close(ansi);
        return u"<read failed>";
      }
      out.append(piece, static_cast<size_t>(units));
    } while (units > 0);
    plat_ansi_text_close(ansi);
    return out + u'\0';
  }
};

// Spellings of a codeset that name one charset, as the C library reads them.
TEST(CodePageTable, FindsACodesetUnderEverySpelling) {
  struct Case {
    const char* codeset;
    unsigned code_page;  // 0: not supported
  };
  const Case cases[] = {
      {"SJIS", 932},
      {"Shift_JIS", 932},
      {"sjis", 932},
      {"WINDOWS-31J", 932},
      {"ISO-8859-1", 28591},
      {"iso88591", 28591},
      {"88591", 28591},
      {"ISO_8859-15", 28605},
      {"UTF-8", 65001},
      {"utf8", 65001},
      {"eucJP", 20932},
      {"BIG5-HKSCS", 950},
      {"CP1252", 1252},
      {"koi8-r", 20866},
      {"UTF-16", 0},
      {"IBM037", 0},
      {"", 0},
      {"8859", 0},
  };
  for (const Case& c : cases) {
    const CodePage* page = code_page_for_codeset(c.codeset);
    EXPECT_EQ(page != nullptr ? page->windows_code_page : 0, c.code_page) << c.codeset;
  }
}

// The bytes of a Windows code page that escape to another character set,
// and so are no characters of their own.
bool escapes_in(unsigned code_page, int byte) {
  const bool iso_2022 = code_page >= 50220 && code_page <= 50222;
  return iso_2022 && (byte == 0x0E || byte == 0x0F || byte == 0x1B);
}

// Every code page Windows may have as its ANSI code page maps 0x01 to 0x7F
// to the same code points. So does the backend, under every name of every
// charset it supports, for names and for survey texts.
TEST_F(AnsiToUtf16, EveryCodePageKeepsAsciiAsWindowsDoes) {
  size_t count = 0;
  const CodePage* table = code_page_table(&count);
  ASSERT_GT(count, 0u);
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    std::u16string expected;
    for (int byte = 1; byte < 0x80; ++byte) {
      if (escapes_in(table[i].windows_code_page, byte)) continue;
      text += static_cast<char>(byte);
      expected += static_cast<char16_t>(byte);
    }
    expected += u'\0';
    for (const char* name : table[i].names) {
      if (name == nullptr) continue;
      write_file("etc/locale.conf", std::string("LANG=xx_XX.") + name + "\n");
      EXPECT_EQ(convert(text.c_str()), expected) << name;
      EXPECT_EQ(read_in_pieces(text.c_str()), expected) << name;
    }
  }
}

// Characters by which each supported code page is told apart from the
// others and from UTF-8, as Windows' table of that code page gives them.
TEST_F(AnsiToUtf16, EveryCodePageGivesWindowsCharacters) {
  struct Character {
    unsigned code_page;
    const char* bytes;
    std::u16string units;
  };
  const Character characters[] = {
      {65001, "\xC3\xA9", u"\u00E9"},
      {65001, "\xE2\x82\xAC", u"\u20AC"},
      {28591, "\x80", u"\u0080"},
      {28591, "\xE9", u"\u00E9"},
      {28592, "\xA5", u"\u013D"},
      {28593, "\xA1", u"\u0126"},
      {28594, "\xA1", u"\u0104"},
      {28595, "\xB0", u"\u0410"},
      {28596, "\xC7", u"\u0627"},
      {28597, "\xC1", u"\u0391"},
      {28598, "\xE0", u"\u05D0"},
      {28599, "\xD0", u"\u011E"},
      {28603, "\xC0", u"\u0104"},
      {28605, "\xA4", u"\u20AC"},
      {20866, "\x80", u"\u2500"},
      {20866, "\xC1", u"\u0430"},
      {21866, "\xA4", u"\u0454"},
      {1250, "\x80", u"\u20AC"},
      {1250, "\x8A", u"\u0160"},
      {1251, "\x80", u"\u0402"},
      {1251, "\xC0", u"\u0410"},
      {1252, "\x80", u"\u20AC"},
      {1252, "\x9F", u"\u0178"},
      {1253, "\xC1", u"\u0391"},
      {1254, "\xD0", u"\u011E"},
      {1255, "\xE0", u"\u05D0"},
      {1256, "\xC7", u"\u0627"},
      {1257, "\xC0", u"\u0104"},
      {1258, "\x80", u"\u20AC"},
      {1258, "\xD2", u"\u0309"},
      {874, "\x80", u"\u20AC"},
      {874, "\xA1", u"\u0E01"},
      // Backslash and tilde stay themselves, and the JIS characters are
      // Microsoft's: U+2015 and U+FF5E rather than U+2014 and U+301C.
      {932, "\x5C", u"\\"},
      {932, "\x7E", u"~"},
      {932, "\xA5", u"\uFF65"},
      {932, "\x82\xA0", u"\u3042"},
      {932, "\x81\x5C", u"\u2015"},
      {932, "\x81\x60", u"\uFF5E"},
      {20932, "\xA4\xA2", u"\u3042"},
      {50220, "\x1B$B\x24\x22\x1B(B", u"\u3042"},
      {936, "\x80", u"\u20AC"},
      {936, "\xB0\xA1", u"\u554A"},
      {54936, "\x81\x30\x81\x30", u"\u0080"},
      {54936, "\xB0\xA1", u"\u554A"},
      {949, "\xB0\xA1", u"\uAC00"},
      {950, "\xA4\x40", u"\u4E00"},
      {950, "\xA1\x45", u"\u2027"},
  };
  size_t count = 0;
  const CodePage* table = code_page_table(&count);
  for (size_t i = 0; i < count; ++i) {
    std::vector<const Character*> own;
    for (const Character& c : characters) {
      if (c.code_page == table[i].windows_code_page) own.push_back(&c);
    }
    EXPECT_FALSE(own.empty()) << "no characters listed for code page "
                              << table[i].windows_code_page;
    for (const char* name : table[i].names) {
      if (name == nullptr) continue;
      write_file("etc/locale.conf", std::string("LANG=xx_XX.") + name + "\n");
      for (const Character* c : own) {
        EXPECT_EQ(convert(c->bytes), c->units + u'\0') << name << " " << c->bytes;
        EXPECT_EQ(read_in_pieces(c->bytes), c->units + u'\0') << name << " " << c->bytes;
      }
    }
  }
}

TEST_F(AnsiToUtf16, UsesTheCodesetOfLang) {
  struct Case {
    const char* lang;  // null: no locale file
    const char* text;
    std::u16string utf16;  // terminator included
  };
  // Each codeset row uses bytes that would read differently as UTF-8, and the Shift-JIS row turns
  // two bytes into one unit. No locale file, a LANG without a codeset and an unknown codeset all
  // fall back to UTF-8.
  const Case cases[] = {
      {"de_DE.ISO-8859-1", "caf\xE9", std::u16string(u"caf\u00E9\0", 5)},
      {"ru_RU.KOI8-R", "\xF0\xD2\xC9", std::u16string(u"\u041F\u0440\u0438\0", 4)},
      {"ja_JP.SJIS", "\x82\xA0", std::u16string(u"\u3042\0", 2)},
      {nullptr, "caf\xC3\xA9", std::u16string(u"caf\u00E9\0", 5)},
      {"de_DE", "caf\xC3\xA9", std::u16string(u"caf\u00E9\0", 5)},
      {"de_DE.NO-SUCH-CODESET", "caf\xC3\xA9", std::u16string(u"caf\u00E9\0", 5)},
      {nullptr, "", std::u16string(u"\0", 1)},
  };
  for (const Case& c : cases) {
    // Clears the locale file of the row before; a row with a null lang depends on there being
    // none.
    std::filesystem::remove_all(root() / "etc");
    if (c.lang) write_file("etc/locale.conf", std::string("LANG=") + c.lang + "\n");
    EXPECT_EQ(convert(c.text), c.utf16) << (c.lang ? c.lang : "no LANG");
  }
}

// A codeset whose characters take two or four bytes cannot be an 8-bit code
// page: the text is read as UTF-8, as when LANG names no codeset.
TEST_F(AnsiToUtf16, AUtf16OrUtf32CodesetMeansUtf8) {
  const char* const langs[] = {
      "en_US.UTF-16", "en_US.UTF-16LE",        "en_US.UTF-16BE",    "en_US.utf16",
      "en_US.UTF-32", "en_US.UTF-32LE",        "en_US.UTF-32BE",    "en_US.UCS-2",
      "en_US.UCS-4",  "en_US.ISO-10646-UCS-2", "de_DE.UTF-16@euro",
  };
  for (const char* lang : langs) {
    write_file("etc/locale.conf", std::string("LANG=") + lang + "\n");
    EXPECT_EQ(convert("ansi.xml"), std::u16string(u"ansi.xml\0", 9)) << lang;
    EXPECT_EQ(convert("caf\xC3\xA9"), std::u16string(u"caf\u00E9\0", 5)) << lang;
    EXPECT_EQ(convert("x"), std::u16string(u"x\0", 2)) << lang << ": an odd length";
  }
}

TEST_F(AnsiToUtf16, ReplacesBytesTheCodePageCannotMap) {
  struct Case {
    const char* lang;
    const char* text;
    std::u16string utf16;
  };
  const Case cases[] = {
      {nullptr,
       "a\xFF"
       "b",
       std::u16string(u"a\uFFFDb\0", 4)},
      {"ja_JP.SJIS",
       "a\xA0"
       "b",
       std::u16string(u"a\uFFFDb\0", 4)},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root() / "etc");
    if (c.lang) write_file("etc/locale.conf", std::string("LANG=") + c.lang + "\n");
    EXPECT_EQ(convert(c.text), c.utf16) << (c.lang ? c.lang : "no LANG");
  }
}

TEST_F(AnsiToUtf16, RefusesTooLittleRoomAndNoText) {
  write_file("etc/locale.conf", "LANG=de_DE.ISO-8859-1\n");
  char16_t out[8] = {};
  EXPECT_EQ(plat_ansi_to_utf16("caf\xE9", nullptr, 0), 5);
  // Four units would hold the letters without the terminator, so the call refuses.
  EXPECT_EQ(plat_ansi_to_utf16("caf\xE9", out, 4), 0);
  EXPECT_EQ(plat_ansi_to_utf16("caf\xE9", out, 5), 5);
  EXPECT_EQ(std::u16string(out, 5), std::u16string(u"caf\u00E9\0", 5));
  EXPECT_EQ(plat_ansi_to_utf16(nullptr, out, 8), 0);
  EXPECT_EQ(plat_ansi_to_utf16(nullptr, nullptr, 0), 0);
}

}  // namespace
