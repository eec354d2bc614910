/*
 * ZentorAppInfo: leaves one survey record per call in the suite's data folder.
 *
 * Both functions return 1 when a whole record was written and 0 otherwise.
 * The record is named after pszFileName (relative to the data folder) with its
 * extension replaced by ".KTQ"; pszReserved is not used by the wide form.
 * Usable from C and C++. On Windows link against ZentorAppInfo's import library;
 * on the posix port link against libzentor-appinfo and pass UTF-16 as char16_t.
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
#else
#  if !defined(__cplusplus)
#    include <uchar.h>
#  endif
#  if defined(__GNUC__)
#    define ZENTOR_API __attribute__((visibility("default")))
#  else
#    define ZENTOR_API
#  endif
#  define ZENTOR_CALL
typedef char16_t ZentorWideChar;
#endif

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

#endif
