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
#  include <wchar.h>
#  ifndef WINAPI
#    define WINAPI __stdcall
#  endif
#  define ZENTOR_API
#  define ZENTOR_CALL WINAPI
typedef wchar_t ZentorWideChar;
#  define ZENTOR_TEXT_OF(text) L##text
#else
#  if !defined(__cplusplus)
#    if !defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L
#      error "zentor/appinfo.h needs C11 or later here: the wide form takes char16_t text"
#    endif
#    include <uchar.h>
#  endif
#  if defined(__GNUC__)
#    define ZENTOR_API __attribute__((visibility("default")))
#  else
#    define ZENTOR_API
#  endif
#  define ZENTOR_CALL
typedef char16_t ZentorWideChar;
#  define ZENTOR_TEXT_OF(text) u##text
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
ZENTOR_API int ZENTOR_CALL WriteAppInfoA(const char* pszFileName,
                                         const char* pszReserved,
                                         const char* pszAppInfo);

#ifdef __cplusplus
}
#endif

/* C converts one pointer type to another with only a warning, so a Linux
   caller's L"..." (32-bit wchar_t) would be read as UTF-16 and give a wrong
   record. There the wide form takes nothing but char16_t text or NULL: any
   other argument does not compile. C++ refuses such a call by itself. */
#if !defined(_WIN32) && !defined(__cplusplus)
#  define ZENTOR_WIDE_ARGUMENT(text) \
     _Generic((text), char16_t*: (text), const char16_t*: (text), void*: (text))
#  define WriteAppInfoW(pszFileName, pszReserved, pszAppInfo)                 \
     (WriteAppInfoW)(ZENTOR_WIDE_ARGUMENT(pszFileName),                       \
                     ZENTOR_WIDE_ARGUMENT(pszReserved),                       \
                     ZENTOR_WIDE_ARGUMENT(pszAppInfo))
#endif

#endif
