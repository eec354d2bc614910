#include "pipeline/record_pipeline.h"

#include "gate/collection_gate.h"
#include "pipeline/record_name.h"
#include "pipeline/record_writer.h"
#include "record/encrypted_element.h"
#include "record/record_document.h"
#include "record/utf8_text.h"

// The settings key is opened once for the gate and the identifier, and the
// version the gate read goes into the record; the key is closed before the
// record is written. A wide text is measured once the gate has opened.
static int run_pipeline(const zchar* fileName, SurveyText* text) {
  SettingsKey settings;
  OpenSettingsKey(&settings);
  PlatOsVersion version;
  RecordFacts facts;
  int ready = IsCollectionAllowedOn(&settings, &version);
  // Names that would leave the data folder are refused before any work.
  if (ready)
    ready =
        CheckRecordName(fileName) == NAME_OK && (text->text != nullptr || text->ansi != nullptr);
  if (ready) {
    if (text->text != nullptr) text->n = Utf8LengthAndUnits(text->text, &text->units);
    ready = text->n <= ENCRYPTED_TEXT_MAX;
  }
  if (ready) GatherRecordFacts(&settings, &version, &facts);
  CloseSettingsKey(&settings);
  return ready ? WriteRecord(fileName, &facts, text) : 0;
}

int RunRecordPipeline(const zchar* fileName, const zchar* appInfo) {
  SurveyText text = {appInfo, nullptr, 0, 0};
  return run_pipeline(fileName, &text);
}

int RunAnsiRecordPipeline(const zchar* fileName, const SurveyText* measured) {
  if (measured == nullptr || measured->ansi == nullptr) return 0;
  SurveyText text = *measured;
  text.text = nullptr;
  return run_pipeline(fileName, &text);
}
