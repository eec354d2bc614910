#ifndef ZENTOR_RECORD_PIPELINE_H
#define ZENTOR_RECORD_PIPELINE_H

#include "platform/platform.h"

// One whole call: gate, facts, payload, body, SUM, data folder, record file.
// 1 when the record was written, else 0; every buffer is released.
int RunRecordPipeline(const zchar* fileName, const zchar* appInfo);

#endif
