// Joining the pieces into the record document: header, body, footer.
#ifndef ZENTOR_RECORD_DOCUMENT_H
#define ZENTOR_RECORD_DOCUMENT_H

#include <stddef.h>

#include "platform/platform.h"
#include "record/fact_elements.h"
#include "record/id_element.h"

enum { RECORD_HEADER_CAPACITY = 512 };

// The SUM text's buffer: 32 hex digits, their terminator and spare room.
enum { SUM_TEXT_CAPACITY = 64 };

// Room for the five fact pieces joined: the sum of their capacities.
enum {
  RECORD_FACTS_CAPACITY = VERSION_ELEMENT_CAPACITY + OS_VERSION_ELEMENT_CAPACITY +
                          DATE_ELEMENT_CAPACITY + LOCALE_ELEMENT_CAPACITY + ID_ELEMENT_CAPACITY
};

extern const char kRecordFooter[];
extern const size_t kRecordFooterLength;

// The header's length: fixed, since the SUM text is always 32 digits.
extern const size_t kRecordHeaderLength;

// The fixed pieces of one record, each in its own buffer.
typedef struct RecordFacts {
  char version[VERSION_ELEMENT_CAPACITY];
  char osVersion[OS_VERSION_ELEMENT_CAPACITY];
  char dateText[DATE_TEXT_CAPACITY];
  char dateElement[DATE_ELEMENT_CAPACITY];
  char locale[LOCALE_ELEMENT_CAPACITY];
  char id[ID_ELEMENT_CAPACITY];
} RecordFacts;

struct SettingsKey;

// Builds the pieces, with the identifier from a settings key the caller
// opened and the version the gate read, so that one call opens the key once
// and asks for the version once.
void GatherRecordFacts(const struct SettingsKey* settings, const PlatOsVersion* version,
                       RecordFacts* facts);

// Joins Version, OSVersion, Date, Locale and ID, in this order, into out
// (RECORD_FACTS_CAPACITY bytes) and returns their length, terminator
// excluded.
size_t JoinRecordFacts(const RecordFacts* facts, char out[RECORD_FACTS_CAPACITY]);

// Formats the header around the SUM text into exactly kRecordHeaderLength
// bytes at out, without a terminator; 0 when it would not have that length.
int PlaceRecordHeader(const char* sum, char* out);

#endif
