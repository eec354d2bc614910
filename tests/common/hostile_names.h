// Caller's names that must never leave the data folder, with the rule that
// refuses each, shared by the fake's tests, the port's and the Windows
// backend's, so that one name means the same on every platform.
#pragma once

#include <string>

#include "pipeline/record_name.h"

struct HostileNameCase {
  std::u16string name;
  int rule;
};

inline const HostileNameCase kHostileNames[] = {
    {u"", NAME_EMPTY},
    {u"\\\\server\\share\\x", NAME_ROOTED},
    {u"\\\\?\\C:\\x", NAME_ROOTED},
    {u"\\\\.\\pipe\\x", NAME_ROOTED},
    {u"/\\x.txt", NAME_ROOTED},
    {u"//server/share/x", NAME_ROOTED},
    {u"C:\\x.txt", NAME_DRIVE_OR_COLON},
    {u"C:x.txt", NAME_DRIVE_OR_COLON},
    {u"a:b", NAME_DRIVE_OR_COLON},
    {u"app.xml:stream", NAME_DRIVE_OR_COLON},
    {u"..", NAME_DOT_COMPONENT},
    {u"..\\x", NAME_DOT_COMPONENT},
    {u"../x", NAME_DOT_COMPONENT},
    {u"a\\..\\..\\x", NAME_DOT_COMPONENT},
    {u"a/../x", NAME_DOT_COMPONENT},
    {u"sub\\..", NAME_DOT_COMPONENT},
    {u"...\\...\\windows\\x", NAME_DOT_COMPONENT},
    {u"..x", NAME_DOT_COMPONENT},
    {u"...\\x", NAME_DOT_COMPONENT},
    {u"...", NAME_DOT_COMPONENT},
    {u".. ", NAME_DOT_COMPONENT},
    {u"sub\\..x", NAME_DOT_COMPONENT},
    {u"..a", NAME_DOT_COMPONENT},
    {u".", NAME_DOT_COMPONENT},
    {u"sub\\.", NAME_DOT_COMPONENT},
    {u".\\..\\x", NAME_DOT_COMPONENT},
    {u"\\..\\x", NAME_DOT_COMPONENT},
    {u"./../x", NAME_DOT_COMPONENT},
    {u". .\\x", NAME_DOT_COMPONENT},
    {u"CON", NAME_DEVICE},
    {u"nul.txt", NAME_DEVICE},
    {u"sub\\COM1", NAME_DEVICE},
    {u"CONIN$", NAME_DEVICE},
    {u"lpt9.log", NAME_DEVICE},
    {u"aux .txt", NAME_DEVICE},
    {u"prn\\x", NAME_DEVICE},
    {u"COM0", NAME_DEVICE},
    {u"lpt0.xml", NAME_DEVICE},
    {u"sub\\Com0 .log", NAME_DEVICE},
    {u"LPT0\\x", NAME_DEVICE},
    {u"COM\u00B9", NAME_DEVICE},
    {u"com\u00B2.txt", NAME_DEVICE},
    {u"LPT\u00B3", NAME_DEVICE},
    {u"lpt\u00B9.xml", NAME_DEVICE},
    {u"sub.\\x", NAME_TRAILING_DOT_OR_SPACE},
    {u"sub \\x", NAME_TRAILING_DOT_OR_SPACE},
    {u"sub\\", NAME_EMPTY_COMPONENT},
    {u"\\", NAME_EMPTY_COMPONENT},
    {u".\\", NAME_EMPTY_COMPONENT},
    {u"sub//", NAME_EMPTY_COMPONENT},
    {std::u16string(260, u'n'), NAME_TOO_LONG},
};

// Names that stay inside: refused by no rule.
inline const char16_t* const kAllowedNames[] = {
    u"a.txt", u"sub\\a.txt", u"sub/a", u"a..",     u"a..b\\c",   u".hidden", u"console.txt",
    u"com10", u"a.b c",      u"lpt",   u"sub\\.x", u"com00.txt", u"lpt0x",   u"COM\u2074",
};
