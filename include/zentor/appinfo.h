/*
 * ZentorAppInfo: leaves one survey record per call in the suite's data folder.
 *
 * Both functions return 1 when a whole record was written and 0 otherwise.
 * The record is named after pszFileName (relative to the data folder) with its
 * extension replaced by ".KTQ"; pszReserved is not used by the wide form.
 * Usable from C and C++. On Windows link against ZentorAppInfo's import library;
 * on the posix port link against libzentor-appinfo and pass UTF-16 as char16_t.
 *
 * Write wide literals as ZENTOR_TEXT("setup.xml"): L"..." on Windows, where
 * wchar_t is UTF-16, and u"..." elsewhere, where wchar_t is 32 bits wide.
 */
#ifndef ZENTOR_APPINFO_H
#define ZENTOR_APPINFO_H

#if defined(_WIN32)
#include <wchar.h>
#ifndef WINAPI
#define WINAPI __stdcall
#endif
#define ZENTOR_API
#define ZENTOR_CALL WINAPI
typedef wchar_t ZentorWideChar;
#define ZENTOR_TEXT_OF(text) L##text
#else
#if !defined(__cplusplus)
#if !defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L
#error "zentor/appinfo.h needs C11 or later here: the wide form takes char16_t text"
#endif
#include <uchar.h>
#endif
#if defined(__GNUC__)
#define ZENTOR_API __attribute__((visibility("default")))
#else
#define ZENTOR_API
#endif
#define ZENTOR_CALL
typedef char16_t ZentorWideChar;
#define ZENTOR_TEXT_OF(text) u##text
#endif
/* A wide literal of the platform's type; the argument may be a macro. */
#define ZENTOR_TEXT(text) ZENTOR_TEXT_OF(text)

#ifdef __cplusplus
extern "C" {
#endif

/* Wide form: every text is zero-terminated UTF-16. */
ZENTOR_API int ZENTOR_CALL WriteAppInfoW(const ZentorWideChar* pszFileName,
                                         const ZentorWideChar* pszReserved,
                                         const ZentorWideChar* pszAppInfo);

/* ANSI form: texts in the system's ANSI code page, converted and passed on to
   WriteAppInfoW. Unlike the wide form it needs a real pszReserved text. */
ZENTOR_API int ZENTOR_CALL WriteAppInfoA(const char* pszFileName, const char* pszReserved,
                                         const char* pszAppInfo);

#ifdef __cplusplus
}
#endif

/* C converts one pointer type to another with only a warning, so a Linux
   caller's L"..." (32-bit wchar_t) would be read as UTF-16 and give a wrong
   record. There the wide form takes nothing but char16_t text or a null
   pointer (NULL, or the integer constant 0): any other argument stops the
   compile with a message that says what to write. C++ refuses such a call by
   itself. */
#if !defined(_WIN32) && !defined(__cplusplus)
/* Laid out by hand: clang-format takes a _Generic association for a
   bit-field. */
/* clang-format off */
/* 1 when text is an integer constant expression of value 0: only then is
   the cast a null pointer constant, which makes the conditional an int*. */
#define ZENTOR_NULL_CONSTANT(text) \
  _Generic((1 ? (int*)0 : (void*)(long)(text)), int*: 1, default: 0)
/* 1 for what the wide form takes: char16_t text, NULL or the constant 0. */
#define ZENTOR_WIDE_ACCEPTED(text)                             \
  _Generic((text), char16_t*: 1, const char16_t*: 1, void*: 1, \
           int: ZENTOR_NULL_CONSTANT(text), default: 0)
#define ZENTOR_WIDE_MESSAGE                                                \
  "WriteAppInfoW takes char16_t text here: write ZENTOR_TEXT(\"...\") or " \
  "u\"...\", not L\"...\" (wchar_t is 32 bits wide), and NULL or 0 for none"
/* A static assertion inside an expression: the member list of a struct
   that only sizeof sees. Its argument is never evaluated. */
#define ZENTOR_WIDE_CHECK(text)                                      \
  (void)sizeof(struct {                                              \
    _Static_assert(ZENTOR_WIDE_ACCEPTED(text), ZENTOR_WIDE_MESSAGE); \
    int zentor_checked;                                              \
  })
/* The argument as the function takes it: the constant 0 becomes a null
   pointer of its type. */
#define ZENTOR_WIDE_POINTER(text)                                             \
  _Generic((text), char16_t*: (text), const char16_t*: (text), void*: (text), \
           default: (const char16_t*)0)
/* clang-format on */
#define ZENTOR_WIDE_ARGUMENT(text) (ZENTOR_WIDE_CHECK(text), ZENTOR_WIDE_POINTER(text))
#define WriteAppInfoW(pszFileName, pszReserved, pszAppInfo)                             \
  (WriteAppInfoW)(ZENTOR_WIDE_ARGUMENT(pszFileName), ZENTOR_WIDE_ARGUMENT(pszReserved), \
                  ZENTOR_WIDE_ARGUMENT(pszAppInfo))
#endif

#endif
