/*
 * Passes the wide file name and survey text straight to the shared record pipeline, whose result
 * becomes the return value.
 */
#include "zentor/appinfo.h"

#include "pipeline/record_pipeline.h"

// pszReserved is accepted and never read.
extern "C" int ZENTOR_CALL WriteAppInfoW(const ZentorWideChar* pszFileName,
                                         const ZentorWideChar* pszReserved,
                                         const ZentorWideChar* pszAppInfo) {
  (void)pszReserved;
  static_assert(sizeof(ZentorWideChar) == sizeof(zchar),
                "wide text is UTF-16 on every platform");
  // The casts change only the pointer type, which the size check above relies on.
  return RunRecordPipeline(reinterpret_cast<const zchar*>(pszFileName),
                           reinterpret_cast<const zchar*>(pszAppInfo));
}
