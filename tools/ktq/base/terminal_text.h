// Text that ktq writes for people, on standard output or standard error,
// where a terminal may show it. Records and file names come from machines
// ktq does not trust, so every character that could act on a terminal is
// written as an escape: C0 controls, DEL, C1 controls (U+009B alone starts a
// control sequence), bidirectional formatting characters (they reorder what
// follows them) and the line and paragraph separators. JSON and CSV output
// keep their own rules and are not passed through here.
#ifndef KTQ_TERMINAL_TEXT_H
#define KTQ_TERMINAL_TEXT_H

#include <string>
#include <string_view>

namespace ktq {

// A file name as text output and messages show it: the characters above
// and bytes that are not UTF-8 as \n, \r, \t, \xNN or \uNNNN, and a
// backslash doubled, so that no name can pass for another name or another
// line of output.
std::string terminal_name(std::string_view name);

// Text in double quotes with JSON's escapes (\" \\ \n \uNNNN ...), and
// DEL, C1 controls and bidirectional formatting characters escaped as well;
// bytes that are not UTF-8 become U+FFFD.
std::string terminal_quoted(std::string_view text);
void append_terminal_quoted(std::string& out, std::string_view text);

// Text that is already meant for people, such as a finding's message: only
// what would act on a terminal is escaped, as in terminal_name, while
// backslashes stay as they are, so that escapes already in it stay readable.
std::string terminal_safe(std::string_view text);

// Text as a JSON string: JSON's own escapes for quotes, backslashes and C0
// controls only, bytes that are not UTF-8 as U+FFFD (as the JSON output
// writes every string), in bulk, since a payload may need an escape for
// every one of millions of characters.
void append_json_string(std::string& out, std::string_view text);

// Text as a JSON string exactly as the JSON library writes it with invalid
// UTF-8 replaced: the escapes of append_json_string, \u escapes in lower
// case. Every field of a record's JSON line but its payload is written so.
void append_json_field(std::string& out, std::string_view text);

}  // namespace ktq

#endif
