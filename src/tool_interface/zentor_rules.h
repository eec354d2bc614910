// What ktq takes from the library's own rules, on purpose and nothing more:
// the gate's decision with the facts behind it, the rules that refuse a
// caller's name, and the paths and text conversion a call would use. ktq's
// only other way in is the public zentor/appinfo.h.
#ifndef ZENTOR_TOOL_INTERFACE_ZENTOR_RULES_H
#define ZENTOR_TOOL_INTERFACE_ZENTOR_RULES_H

#include "../gate/gate_verdict.h"
#include "../pipeline/record_name_rules.h"

// Room for a path in UTF-16 units, terminator included, as a call has it.
enum { ZENTOR_PATH_UNITS = 260 };

// The data folder's path, as a call finds it; 0 when it cannot be named.
int ZentorDataFolderPath(char16_t path[ZENTOR_PATH_UNITS]);

// The record's path that a call would write for name; 0 when the name is
// refused or the path does not fit.
int ZentorRecordPath(const char16_t* name, char16_t path[ZENTOR_PATH_UNITS]);

// The library's conversion of an ANSI text (with its terminator) to UTF-16,
// as WriteAppInfoA does it; the units written, or 0.
int ZentorAnsiToUtf16(const char* text, char16_t* out, int capacity);

#endif
