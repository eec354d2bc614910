// Joining the pieces into the record document: body, SUM header, footer.
#ifndef ZENTOR_RECORD_DOCUMENT_H
#define ZENTOR_RECORD_DOCUMENT_H

#include <stddef.h>

enum { RECORD_HEADER_CAPACITY = 512 };

extern const char kRecordFooter[];

// The fixed pieces of one record, each in its own buffer.
typedef struct RecordFacts {
  char version[64];
  char osVersion[128];
  char dateText[128];
  char dateElement[128];
  char locale[64];
  char id[128];
} RecordFacts;

void GatherRecordFacts(RecordFacts* facts);

// A zero-filled heap body of the five fact pieces and the Encrypted element,
// or null; the caller releases it.
char* AssembleRecordBody(const RecordFacts* facts, const char* encrypted);

// Formats the header around the SUM text.
void FormatRecordHeader(char header[RECORD_HEADER_CAPACITY], const char* sum);

#endif
