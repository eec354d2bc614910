// Every operating-system operation the library uses, and nothing else.
//
// Three backends implement this header: win32/ (the real Windows calls),
// posix/ (the same facts by posix means, under $ZENTOR_ROOT) and the test
// fake in tests/fake/. The core sees only 1 or 0, a pointer or none, and the
// small result codes below; native error codes never leave a backend.
//
// What every backend does, checked by the one table in tests/contract/:
// - A null pointer argument makes the operation fail with its failure
//   result (0, PLAT_SETTING_UNREADABLE, PLAT_OPEN_FAILED, PLAT_CREATE_FAILED,
//   PLAT_PATH_NONE or a null pointer) and never crashes; an operation without
//   a result does nothing. Every out-parameter is required, *produced and
//   *written included. Only the data of a zero-size write, hash update or
//   encryption may be null.
// - Every release or close accepts null and does nothing then.
// - An enum value the operation does not know makes it fail.
// - Out-parameters are written only on success, except where an operation
//   says otherwise; nothing is kept between calls but what the caller holds.
// - Ownership: what an open, create or alloc gives belongs to the caller
//   until its release, close, free, commit or discard; each handle is
//   released exactly once. A hash belongs to its crypto context and a key to
//   the context it was made in: both are destroyed before the context closes.
// - A hash takes no more data once its digest was read or a key was made
//   from it: plat_md5_update then fails, while plat_md5_value may read the
//   same digest again.
#ifndef ZENTOR_PLATFORM_H
#define ZENTOR_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

// One UTF-16 code unit: the library's wide text, paths included.
typedef char16_t zchar;

// Capacity of every path buffer in UTF-16 units, terminator included.
enum { PLAT_PATH_CAPACITY = 260 };

// ---- Memory ---------------------------------------------------------------

// A zero-filled block of the process heap; null on failure. size 0 is valid.
void* plat_heap_alloc(size_t size);
void plat_heap_free(void* block);  // null is allowed

// ---- Settings key (read only) ---------------------------------------------

typedef struct PlatSettings PlatSettings;

// Results of opening the key and of reading a value. ABSENT means the key or
// value does not exist (or the value is larger than the caller's room);
// UNREADABLE means it may exist but could not be read (no rights, an I/O
// error, no descriptors left, not a plain value).
enum {
  PLAT_SETTING_ABSENT = 0,
  PLAT_SETTING_OK = 1,
  PLAT_SETTING_UNREADABLE = -1,
};

// Opens the machine-wide settings key, e.g. u"Software\\Kestrin\\Zentor".
int plat_settings_open(const zchar* key_path, PlatSettings** key);

// Reads a value's data bytes into data. PLAT_SETTING_OK and the byte count in
// *size when the whole value fits in capacity; otherwise the content of data
// is unspecified.
int plat_settings_read(PlatSettings* key, const zchar* name, void* data, uint32_t capacity,
                       uint32_t* size);

void plat_settings_close(PlatSettings* key);

// ---- Version and system ---------------------------------------------------

enum { PLAT_FAMILY_NT = 2 };

typedef struct PlatOsVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform_id;  // PLAT_FAMILY_NT for the NT family
  uint16_t service_pack_major;
  uint16_t service_pack_minor;
} PlatOsVersion;

int plat_os_version(PlatOsVersion* version);

// The machine's native processor-architecture code (0 x86, 5 ARM, 6 Itanium,
// 9 x64, 12 ARM64); 0 when it cannot be learnt.
uint16_t plat_native_architecture(void);

// ---- Time and locale ------------------------------------------------------

typedef struct PlatLocalTime {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
} PlatLocalTime;

// The local wall-clock time; all zeros when the clock cannot be read.
void plat_local_time(PlatLocalTime* now);

// The zone's base bias in minutes (UTC = local time + bias), without any
// standard or daylight adjustment. 0 when the zone cannot be queried.
int plat_zone_bias(int32_t* bias_minutes);

// The system's default locale identifier; 0x0409 (en-US) when it cannot be
// learnt.
uint32_t plat_default_lcid(void);

// Now, as 100-nanosecond intervals since 1601-01-01 UTC; 0 when the clock
// cannot be read.
uint64_t plat_utc_file_time(void);

// ---- Text conversion ------------------------------------------------------

// Converts a zero-terminated UTF-16 text, terminator included, to UTF-8; lone
// surrogates become U+FFFD. With capacity 0 returns the bytes needed; else
// the bytes written, or 0 on failure (also when out is too small).
int plat_utf16_to_utf8(const zchar* text, char* out, int capacity);

// Converts exactly units UTF-16 units of a longer text (units >= 1; no
// terminator is needed and none is written) as plat_utf16_to_utf8 would
// convert them: a lone surrogate becomes U+FFFD, and so does a high
// surrogate that ends the units, so a caller that converts a text piece by
// piece never ends a piece between the two units of a pair. The bytes
// written, or 0 on failure (also when out is too small).
int plat_utf16_to_utf8_part(const zchar* text, int units, char* out, int capacity);

// Converts a zero-terminated text of the ANSI code page, terminator included,
// to UTF-16; unmappable bytes become U+FFFD. With capacity 0 returns the units
// needed; else the units written, or 0 on failure (also when out is too small
// or text is null).
int plat_ansi_to_utf16(const char* text, zchar* out, int capacity);

typedef struct PlatAnsiText PlatAnsiText;

// The least room plat_ansi_text_read takes, in UTF-16 units.
enum { PLAT_ANSI_PIECE_MIN = 8 };

// Opens a zero-terminated text of the ANSI code page (fewer than
// 2,147,483,647 bytes) for conversion to UTF-16 piece by piece; the code
// page is learnt here, once for all its pieces. The text must stay as it is
// until the close.
int plat_ansi_text_open(const char* text, PlatAnsiText** ansi);

// Converts the next piece of the text into out (capacity units, at least
// PLAT_ANSI_PIECE_MIN); *units gets the units written, 0 once the text is
// over. The pieces, one after the other, are exactly the units that
// plat_ansi_to_utf16 gives for the whole text, less the terminator; a piece
// may end between the two units of a surrogate pair.
int plat_ansi_text_read(PlatAnsiText* ansi, zchar* out, int capacity, int* units);

void plat_ansi_text_close(PlatAnsiText* ansi);  // null is allowed

// ---- Folders and paths ----------------------------------------------------

// The machine-wide application-data folder into a PLAT_PATH_CAPACITY buffer.
int plat_common_app_data(zchar* path);

// Joins more to path (PLAT_PATH_CAPACITY units) with one separator between,
// as the system's own join does: it may canonicalise (Windows takes every
// component that starts with ".." as "go up"), so callers check the result.
// 0 when the result would not fit; the path is then unspecified.
int plat_path_append(zchar* path, const zchar* more);

// The extension's dot in the final component, or the terminator when none.
zchar* plat_path_extension(zchar* path);

enum { PLAT_PATH_NONE = 0, PLAT_PATH_FILE = 1, PLAT_PATH_DIRECTORY = 2 };

// What is at path, following links; PLAT_PATH_NONE also when it cannot be
// examined.
int plat_path_kind(const zchar* path);

// ---- Security and folder creation -----------------------------------------

typedef struct PlatSecurity PlatSecurity;

int plat_security_from_sddl(const zchar* sddl, PlatSecurity** security);
void plat_security_free(PlatSecurity* security);  // null is allowed

enum { PLAT_CREATE_FAILED = 0, PLAT_CREATE_DONE = 1, PLAT_CREATE_EXISTS = 2 };

// Creates the folder and any missing parents; security may be null for the
// default. PLAT_CREATE_EXISTS when the name is already taken by anything.
// On the port the machine's root itself must exist; it is never created.
int plat_directory_create(const zchar* path, const PlatSecurity* security);

// ---- Record folders -------------------------------------------------------

typedef struct PlatFolder PlatFolder;

enum { PLAT_OPEN_FAILED = 0, PLAT_OPEN_DONE = 1, PLAT_OPEN_MISSING = 2 };

// Opens the folder at path for writing records in it. A link or reparse
// point at path itself is refused (PLAT_OPEN_FAILED), as is anything that is
// not a folder; folders above it may be links, as when an administrator
// moves the application-data folder. PLAT_OPEN_MISSING when nothing is there.
int plat_folder_open(const zchar* path, PlatFolder** folder);

// Opens the subfolder name (one component, no separator) of parent, refusing
// a link or reparse point there. While a folder is open it cannot be renamed
// or replaced, as far as the system allows.
int plat_folder_open_child(PlatFolder* parent, const zchar* name, PlatFolder** child);

void plat_folder_close(PlatFolder* folder);  // null is allowed

// ---- Record files ---------------------------------------------------------

typedef struct PlatFile PlatFile;

// Creates a temporary file in folder for writing one record, with no
// sharing and a random name that is never taken for a record, relative to
// the open folder rather than by its path. Until it is committed it is
// hidden or marked for deletion, so that a writer that dies leaves nothing
// behind as far as the system allows; temporary files left by dead writers
// are removed by later calls once they are old enough, and only when they
// are plain files in folder itself (never through a link).
int plat_file_create_temp(PlatFolder* folder, PlatFile** file);

// Writes size bytes after those written so far; *written gets the count
// that the system reports.
int plat_file_write(PlatFile* file, const void* data, uint32_t size, uint32_t* written);

// Writes size bytes over bytes that plat_file_write has already written,
// from offset on; *written gets the count that the system reports. A range
// that passes the end of what was written fails and writes nothing. Later
// calls of plat_file_write still append at the end.
int plat_file_write_at(PlatFile* file, uint64_t offset, const void* data, uint32_t size,
                       uint32_t* written);

// Closes the file and gives it the record name (one component) in folder,
// replacing an existing record of that name in one step. Only an entry
// whose own name is name is replaced: where the system lets a name reach
// an entry of another name (a Windows 8.3 short name), the commit fails and
// that entry stays as it was. Writers of the same
// record, in any process, take turns at the replacement, each waiting a
// bounded time; a record held open by a reader is retried for a short
// bounded time. On failure the temporary file is removed. The file is
// released either way.
int plat_file_commit(PlatFile* file, PlatFolder* folder, const zchar* name);

// Closes and removes a temporary file that will not be committed.
void plat_file_discard(PlatFile* file);  // null is allowed

// ---- Cryptographic service ------------------------------------------------

typedef struct PlatCrypto PlatCrypto;
typedef struct PlatHash PlatHash;
typedef struct PlatKey PlatKey;

// The default full RSA provider offers MD5; the enhanced one offers MD5 and
// 128-bit RC4. Both are verify-only contexts.
enum { PLAT_PROVIDER_DEFAULT = 0, PLAT_PROVIDER_ENHANCED = 1 };

int plat_crypto_open(int provider, PlatCrypto** crypto);
void plat_crypto_close(PlatCrypto* crypto);

int plat_md5_create(PlatCrypto* crypto, PlatHash** hash);
int plat_md5_update(PlatHash* hash, const void* data, uint32_t size);
int plat_md5_value(PlatHash* hash, uint8_t digest[16]);
void plat_md5_destroy(PlatHash* hash);

// An RC4 key whose 16 bytes are the hash's MD5 digest, unsalted.
int plat_rc4_key_from_md5(PlatCrypto* crypto, PlatHash* hash, PlatKey** key);

// Applies the key stream in place as the final block; *produced gets the
// length reported back. The key's stream then starts again from its
// beginning, as the system's own final block leaves it.
int plat_rc4_encrypt(PlatKey* key, uint8_t* data, uint32_t size, uint32_t* produced);

// Applies the next size bytes of the key stream in place, not as the final
// block: the next call of either form goes on with the same stream.
int plat_rc4_encrypt_part(PlatKey* key, uint8_t* data, uint32_t size, uint32_t* produced);
void plat_rc4_destroy(PlatKey* key);

#endif
