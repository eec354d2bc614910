#include "record/record_document.h"

#include "platform/platform.h"
#include "record/bounded_text.h"
#include "record/fact_elements.h"
#include "record/id_element.h"

const char kRecordFooter[] = "</KestrinLumoApplication>";

void GatherRecordFacts(RecordFacts* facts) {
  BuildVersionElement(facts->version);
  BuildOsVersionElement(facts->osVersion);
  BuildDateTexts(facts->dateText, facts->dateElement);
  BuildLocaleElement(facts->locale);
  BuildIdElement(facts->id);
}

char* AssembleRecordBody(const RecordFacts* facts, const char* encrypted) {
  const char* pieces[] = {facts->version, facts->osVersion,
                          facts->dateElement, facts->locale, facts->id,
                          encrypted};
  const size_t count = sizeof pieces / sizeof pieces[0];
  size_t capacity = 1;
  for (size_t i = 0; i < count; ++i) capacity += text_length(pieces[i]);
  if (capacity > TEXT_CAPACITY_MAX) return nullptr;
  char* body = static_cast<char*>(plat_heap_alloc(capacity));
  if (body == nullptr) return nullptr;
  text_copy(body, capacity, pieces[0]);
  for (size_t i = 1; i < count; ++i) {
    body[capacity - 1] = '\0';
    text_append(body, capacity, pieces[i]);
  }
  body[capacity - 1] = '\0';
  return body;
}

void FormatRecordHeader(char header[RECORD_HEADER_CAPACITY], const char* sum) {
  text_format(header, RECORD_HEADER_CAPACITY,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
              "<KestrinLumoApplication SUM=\"%s\">",
              sum);
}
