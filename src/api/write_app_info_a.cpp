#include "zentor/appinfo.h"

#include "pipeline/record_pipeline.h"
#include "pipeline/record_writer.h"
#include "platform/platform.h"

enum { ANSI_FILE_NAME_UNITS = 260, ANSI_RESERVED_UNITS = 256 };

// Converts the file name and the reserved text from the ANSI code page, and
// converts the survey text once to measure it, all before the gate is
// consulted; the survey text is then converted again a window at a time as
// the record is written, so the heap a call takes does not grow with it.
// The result is what the wide form gives for the same converted texts.
extern "C" int ZENTOR_CALL WriteAppInfoA(const char* pszFileName, const char* pszReserved,
                                         const char* pszAppInfo) {
  zchar fileName[ANSI_FILE_NAME_UNITS] = {0};
  if (plat_ansi_to_utf16(pszFileName, fileName, ANSI_FILE_NAME_UNITS) == 0) return 0;
  zchar reserved[ANSI_RESERVED_UNITS] = {0};
  if (plat_ansi_to_utf16(pszReserved, reserved, ANSI_RESERVED_UNITS) == 0) return 0;
  SurveyText text;
  if (!MeasureAnsiText(pszAppInfo, &text)) return 0;
  return RunAnsiRecordPipeline(fileName, &text);
}
