#ifndef ZENTOR_RECORD_PIPELINE_H
#define ZENTOR_RECORD_PIPELINE_H

#include "pipeline/record_writer.h"
#include "platform/platform.h"

// One whole call: gate, facts, payload, body, SUM, data folder, record file.
// 1 when the record was written, else 0; every buffer is released.
int RunRecordPipeline(const zchar* fileName, const zchar* appInfo);

// The same call for an ANSI survey text that MeasureAnsiText measured; the
// text is converted again, piece by piece, as the record is written.
int RunAnsiRecordPipeline(const zchar* fileName, const SurveyText* measured);

#endif
