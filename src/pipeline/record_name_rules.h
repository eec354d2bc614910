// The rules that refuse a caller's name, with nothing else of the library:
// ktq explains refusals with them (see tool_interface/zentor_rules.h).
#ifndef ZENTOR_RECORD_NAME_RULES_H
#define ZENTOR_RECORD_NAME_RULES_H

// Why a caller's name is refused; NAME_OK when it may name a record. Both
// '/' and '\' separate components, on every platform. As in the system's
// own join, one leading separator, "." components and doubled separators
// are dropped, so ".\a.xml", "\a.xml" and "sub\\a.xml" name records inside.
enum RecordNameRule {
  NAME_OK = 0,
  NAME_EMPTY = 1,                  // missing or empty
  NAME_ROOTED = 2,                 // starts with two separators (UNC or device)
  NAME_DRIVE_OR_COLON = 3,         // a drive, a stream or any ':'
  NAME_DOT_COMPONENT = 4,          // a component that starts with "..", is
                                   // only dots and spaces, or a final "."
  NAME_DEVICE = 5,                 // CON, NUL, COM0, LPT9, CONIN$, ... as a component
  NAME_TRAILING_DOT_OR_SPACE = 6,  // a folder component Windows would strip
  NAME_EMPTY_COMPONENT = 7,        // a trailing separator: no file name
  NAME_TOO_LONG = 8,               // cannot fit a record path
};

// The rule that refuses name, or NAME_OK.
int CheckRecordName(const char16_t* name);

#endif
