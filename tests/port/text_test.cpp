// UTF-16 to UTF-8 and the ANSI code page of the machine's LANG.
#include <string>

#include "platform/platform.h"
#include "scratch_machine.h"

namespace {

// The whole conversion, terminator included, through the size query.
std::string to_utf8(const std::u16string& text) {
  // No buffer and no room asks for the size. The count includes the terminator, so even an empty
  // text needs 1.
  int needed = plat_utf16_to_utf8(text.c_str(), nullptr, 0);
  if (needed <= 0) return "<size query failed>";
  // The filler is not a zero, so a terminator that was counted but not written shows up in the
  // comparison.
  std::string out(static_cast<size_t>(needed), '\x7F');
  if (plat_utf16_to_utf8(text.c_str(), out.data(), needed) != needed)
    return "<conversion failed>";
  return out;
}

TEST(Utf16ToUtf8, ConvertsWithTheTerminatorAndReplacesLoneSurrogates) {
  struct Case {
    std::u16string text;
    std::string utf8;  // terminator included
  };
  // The explicit lengths keep the final zero, which a plain literal would lose: 12 is 2 for "Gr",
  // 2 each for the two accented letters, 1 for "e", 1 for the blank, 3 for the check mark and 1
  // for the terminator. Literals are split where a following letter would be read as part of the
  // hex escape.
  const Case cases[] = {
      {u"", std::string("\0", 1)},
      {u"Gr\u00FC\u00DFe \u2713", std::string("Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93\0", 12)},
      {u"\U0001F600", std::string("\xF0\x9F\x98\x80\0", 5)},
      {u"a\xD800" u"b", std::string("a\xEF\xBF\xBD" "b\0", 6)},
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
  // The characters sit on both sides of each change of width: U+007F and U+0080, U+07FF and
  // U+0800, U+FFFF and U+10000, then the last code point. The "z" shows that the conversion
  // carries on after it.
  const std::u16string text = u"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFFz";
  const std::string utf8 =
      "\x7F" "\xC2\x80" "\xDF\xBF" "\xE0\xA0\x80" "\xEF\xBF\xBF"
      "\xF0\x90\x80\x80" "\xF4\x8F\xBF\xBF" "z";
  EXPECT_EQ(to_utf8(text), utf8 + std::string(1, '\0'));
  // The characters take 1 + 2 + 2 + 3 + 3 + 4 + 4 + 1 = 20 bytes, so 21 are needed and rooms 1 to
  // 20 must fail.
  const int needed = static_cast<int>(utf8.size()) + 1;
  for (int room = 1; room < needed; ++room) {
    std::string out(static_cast<size_t>(needed) + 1, '#');
    EXPECT_EQ(plat_utf16_to_utf8(text.c_str(), out.data(), room), 0) << "room " << room;
    // Only the bytes from room onwards are checked; what a failed call leaves inside its room is
    // left open.
    EXPECT_EQ(out.substr(static_cast<size_t>(room)),
              std::string(static_cast<size_t>(needed + 1 - room), '#'))
        << "room " << room;
  }
}

// Runs of ASCII are read four units at a time: a non-ASCII character or
// the terminator at any place in such a word, from every start alignment,
// converts as unit-by-unit encoding says.
TEST(Utf16ToUtf8, EveryPositionAgainstTheWordsRead) {
  for (size_t offset = 0; offset < 4; ++offset) {
    // Thirteen units make three whole words and one unit over, so the lengths cover texts shorter
    // than a word, exact words and every remainder.
    for (size_t length = 0; length <= 13; ++length) {
      // The round where at equals length puts in no accented letter, which leaves a pure ASCII run
      // up to the terminator.
      for (size_t at = 0; at <= length; ++at) {
        std::u16string text(length, u'a');
        std::string expected(length, 'a');
        for (size_t i = 0; i < length; ++i) {
          // Each place gets its own character, so units that were swapped, repeated or skipped
          // within a word change the result.
          text[i] = static_cast<char16_t>(u'!' + i);
          expected[i] = static_cast<char>('!' + i);
        }
        if (at < length) {
          text[at] = u'\u00e9';
          expected.replace(at, 1, "\xC3\xA9");
        }
        std::u16string block(offset, u'#');
        block += text;
        // This copy has storage of its own, so the check on it covers the content. The start at
        // the given offset is used by the direct call further down, which reads inside block.
        std::u16string shifted(block.c_str() + offset);
        EXPECT_EQ(to_utf8(shifted), expected + std::string(1, '\0'))
            << "offset " << offset << " length " << length << " at " << at;
        // Room for the text, its terminator and one guard byte that must still be '#' after the
        // call.
        std::string out(expected.size() + 2, '#');
        const int needed = static_cast<int>(expected.size()) + 1;
        EXPECT_EQ(plat_utf16_to_utf8(block.c_str() + offset, out.data(), needed), needed);
        EXPECT_EQ(out.substr(0, expected.size()), expected);
        EXPECT_EQ(out[expected.size() + 1], '#');
      }
    }
  }
}

class AnsiToUtf16 : public ScratchMachine {
 protected:
  // Works like to_utf8, with a size query and then a conversion into exactly that room. The code
  // page comes from the locale file under the scratch root, so a test writes that file before it
  // calls this.
  std::u16string convert(const char* text) {
    int needed = plat_ansi_to_utf16(text, nullptr, 0);
    if (needed <= 0) return u"<size query failed>";
    std::u16string out(static_cast<size_t>(needed), u'\x7F');
    if (plat_ansi_to_utf16(text, out.data(), needed) != needed)
      return u"<conversion failed>";
    return out;
  }
};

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
      "en_US.UTF-16",   "en_US.UTF-16LE", "en_US.UTF-16BE", "en_US.utf16",
      "en_US.UTF-32",   "en_US.UTF-32LE", "en_US.UTF-32BE", "en_US.UCS-2",
      "en_US.UCS-4",    "en_US.ISO-10646-UCS-2",            "de_DE.UTF-16@euro",
  };
  for (const char* lang : langs) {
    write_file("etc/locale.conf", std::string("LANG=") + lang + "\n");
    // Eight bytes also divide evenly into two-byte characters, so a wrong reading could pass
    // without an error and give four characters instead of eight.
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
  // One bad byte gives one U+FFFD, and the "b" after it must survive: 0xFF cannot occur in UTF-8,
  // and 0xA0 must not take the next byte along as the second half of a pair.
  const Case cases[] = {
      {nullptr, "a\xFF" "b", std::u16string(u"a\uFFFDb\0", 4)},
      {"ja_JP.SJIS", "a\xA0" "b", std::u16string(u"a\uFFFDb\0", 4)},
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
