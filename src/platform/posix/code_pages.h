// The charsets in which the posix backend reads ANSI text, each with the
// Windows code page whose table it follows and ICU's converter for that
// table.
#ifndef ZENTOR_POSIX_CODE_PAGES_H
#define ZENTOR_POSIX_CODE_PAGES_H

#include <stddef.h>

enum { CODE_PAGE_NAMES = 6 };

struct CodePage {
  const char* names[CODE_PAGE_NAMES];  // as normalised, unused ones null
  const char* converter;               // ICU's converter for the table
  unsigned windows_code_page;          // the Windows code page of that table
  int exchanges_controls;              // ICU moves 0x1A, 0x1C and 0x7F
};

// Every charset the backend supports; *count gets their number.
const CodePage* code_page_table(size_t* count);

// The entry one of whose names is codeset once normalised, or null. A
// codeset is normalised as the C library does it: letters and digits only,
// letters in lower case, and "iso" before one of digits alone.
const CodePage* code_page_for_codeset(const char* codeset);

#endif
