#include "record/record_document.h"

#include <string.h>

#include "gate/collection_gate.h"
#include "platform/platform.h"
#include "record/bounded_text.h"
#include "record/fact_elements.h"
#include "record/id_element.h"

#define RECORD_HEADER_START \
  "<?xml version=\"1.0\" encoding=\"utf-8\"?><KestrinLumoApplication SUM=\""

const char kRecordFooter[] = "</KestrinLumoApplication>";
const size_t kRecordFooterLength = sizeof kRecordFooter - 1;
// The start text without its terminator, then 32 digits, then the two closing characters "> of the
// start tag.
const size_t kRecordHeaderLength = sizeof RECORD_HEADER_START - 1 + 32 + 2;

void GatherRecordFacts(const SettingsKey* settings, const PlatOsVersion* version,
                       RecordFacts* facts) {
  BuildVersionElement(facts->version);
  FormatOsVersionElement(version, facts->osVersion);
  BuildDateTexts(facts->dateText, facts->dateElement);
  BuildLocaleElement(facts->locale);
  BuildIdElement(settings, facts->id);
}

// Each piece's builder forced a terminator into its buffer, so no piece is
// longer than its buffer less one and the joined pieces always fit.
size_t JoinRecordFacts(const RecordFacts* facts, char out[RECORD_FACTS_CAPACITY]) {
  const char* pieces[] = {facts->version, facts->osVersion, facts->dateElement, facts->locale,
                          facts->id};
  size_t used = 0;
  for (const char* piece : pieces) {
    for (size_t i = 0; piece[i] != '\0'; ++i) out[used++] = piece[i];
  }
  out[used] = '\0';
  return used;
}

int PlaceRecordHeader(const char* sum, char* out) {
  char header[RECORD_HEADER_CAPACITY];
  text_format(header, RECORD_HEADER_CAPACITY, RECORD_HEADER_START "%s\">", sum);
  if (text_length(header) != kRecordHeaderLength) return 0;
  memcpy(out, header, kRecordHeaderLength);
  return 1;
}
