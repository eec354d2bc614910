#include "pipeline/record_pipeline.h"

#include "gate/collection_gate.h"
#include "pipeline/record_name.h"
#include "pipeline/record_writer.h"
#include "record/encrypted_element.h"
#include "record/record_document.h"
#include "record/utf8_text.h"

// The settings key is opened once for the gate and the identifier, and the
// version the gate read goes into the record; the key is closed before the
// record is written.
int RunRecordPipeline(const zchar* fileName, const zchar* appInfo) {
  SettingsKey settings;
  OpenSettingsKey(&settings);
  PlatOsVersion version;
  RecordFacts facts;
  SurveyText text = {appInfo, 0, 0};
  int ready = IsCollectionAllowedOn(&settings, &version);
  // Names that would leave the data folder are refused before any work.
  if (ready) ready = CheckRecordName(fileName) == NAME_OK && appInfo != nullptr;
  if (ready) {
    text.n = Utf8LengthAndUnits(appInfo, &text.units);
    ready = text.n <= ENCRYPTED_TEXT_MAX;
  }
  if (ready) GatherRecordFactsFrom(&facts, &settings, &version);
  CloseSettingsKey(&settings);
  return ready ? WriteRecord(fileName, &facts, &text) : 0;
}
