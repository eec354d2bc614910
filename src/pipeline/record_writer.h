// The record from its facts and the survey text, through one buffer of
// bounded size: a record that fits in it is written in one write, as a
// whole; a longer one streams through it into the temporary file piece by
// piece, after room for the header, which is written last, over that room,
// once the body's SUM is known. Either way the record gets its name only
// when all of it was written.
#ifndef ZENTOR_RECORD_WRITER_H
#define ZENTOR_RECORD_WRITER_H

#include <stddef.h>

#include "platform/platform.h"
#include "record/record_document.h"

// The buffer's size: the heap a call takes for its record whatever the
// text's length. One piece of the payload is at most half of it.
enum { RECORD_BUFFER_BYTES = 132 * 1024 };

// The survey text: units UTF-16 units before its terminator, n bytes of
// UTF-8 (from Utf8LengthAndUnits).
typedef struct SurveyText {
  const zchar* text;
  size_t units;
  size_t n;
} SurveyText;

// Writes the record named fileName (already checked) with the facts and the
// survey text; 1 when the whole record was written and named, else 0 with
// no record and no temporary file left.
int WriteRecord(const zchar* fileName, const RecordFacts* facts, const SurveyText* text);

#endif
