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

// Room for the UTF-16 units of an ANSI survey text, converted a window at a
// time while the record is made.
enum { ANSI_WINDOW_UNITS = 16 * 1024 };

// The survey text: a wide text, or an ANSI one converted to UTF-16 as the
// record needs it; units UTF-16 units before its terminator, n bytes of
// UTF-8 (from Utf8LengthAndUnits or MeasureAnsiText).
typedef struct SurveyText {
  const zchar* text;  // the wide text; null for an ANSI one
  const char* ansi;   // the ANSI text; null for a wide one
  size_t units;
  size_t n;
} SurveyText;

// Converts the ANSI text once, a window at a time, to learn its units and
// its UTF-8 length for *text; 0 when it cannot be converted.
int MeasureAnsiText(const char* ansi, SurveyText* text);

// Writes the record named fileName (already checked) with the facts and the
// survey text; 1 when the whole record was written and named, else 0 with
// no record and no temporary file left.
int WriteRecord(const zchar* fileName, const RecordFacts* facts, const SurveyText* text);

#endif
