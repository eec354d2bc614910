#include "pipeline/record_pipeline.h"

#include "gate/collection_gate.h"
#include "pipeline/record_name.h"
#include "pipeline/record_writer.h"
#include "record/encrypted_element.h"
#include "record/record_document.h"
#include "record/utf8_text.h"

int RunRecordPipeline(const zchar* fileName, const zchar* appInfo) {
  if (!IsCollectionAllowed()) return 0;
  // Names that would leave the data folder are refused before any work.
  if (CheckRecordName(fileName) != NAME_OK || appInfo == nullptr) return 0;
  SurveyText text = {appInfo, 0, 0};
  text.n = Utf8LengthAndUnits(appInfo, &text.units);
  if (text.n > ENCRYPTED_TEXT_MAX) return 0;
  RecordFacts facts;
  GatherRecordFacts(&facts);
  return WriteRecord(fileName, &facts, &text);
}
