// Helpers shared by the posix backend: where the machine's directory is, how
// the library's UTF-16 paths become the UTF-8 names the system calls take,
// and which LANG the machine is set to.
#ifndef ZENTOR_POSIX_MACHINE_ROOT_H
#define ZENTOR_POSIX_MACHINE_ROOT_H

#include <stddef.h>

#include "platform/platform.h"

// Room for any native path the backend builds, terminator included.
enum { MACHINE_PATH_CAPACITY = 4096 };

// Room for the UTF-8 form of a PLAT_PATH_CAPACITY path: three bytes per unit.
enum { NATIVE_PATH_CAPACITY = 3 * PLAT_PATH_CAPACITY + 1 };

// $ZENTOR_ROOT, read afresh on each call; "/" when it is unset or empty.
const char* machine_root(void);

// Writes root + "/" + relative into out (capacity bytes); 0 when it does not
// fit. relative must not start with '/'.
int machine_path(const char* relative, char* out, size_t capacity);

// UTF-16 path to UTF-8 for a system call; 0 on an ill-formed text or when it
// does not fit. No substitution: a changed name would be another file.
int path_to_native(const zchar* path, char* out, size_t capacity);

// UTF-8 to UTF-16 into capacity units; 0 on an ill-formed text or no room.
int path_from_native(const char* native, zchar* out, size_t capacity);

// The LANG value of the machine: etc/locale.conf first, else
// etc/default/locale. 0 when neither file sets one.
int machine_lang(char* out, size_t capacity);

// Finds LANG in the text of a locale file: lines "LANG=value" with optional
// double or single quotes, '#' comments, surrounding blanks ignored; the
// last assignment wins, as when the shell sources the file. 0 when none.
int lang_from_locale_file(const char* text, char* out, size_t capacity);

// Splits a LANG value "language_TERRITORY.codeset@modifier" into the locale
// name before '.' or '@' and the codeset between '.' and '@' (empty when
// none is named). 0 when either does not fit.
int split_lang(const char* lang, char* locale, size_t locale_capacity,
               char* codeset, size_t codeset_capacity);

#endif
