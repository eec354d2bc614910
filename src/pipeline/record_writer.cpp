#include "pipeline/record_writer.h"

#include <string.h>

#include "pipeline/record_file.h"
#include "pipeline/record_folder.h"
#include "pipeline/record_name.h"
#include "platform/utf16_scan.h"
#include "record/bounded_text.h"
#include "record/encrypted_element.h"
#include "record/hex_text.h"
#include "record/utf8_text.h"

// How one attempt at the record ended: RC4 refused means the same record
// is to be made again in the XOR form.
enum { ATTEMPT_FAILED = 0, ATTEMPT_DONE = 1, ATTEMPT_RC4_REFUSED = 2 };

// Where the record goes: its path, where its own name starts in it, and its
// folder, held open once found.
struct RecordPlace {
  zchar path[PLAT_PATH_CAPACITY];
  size_t finalComponent;
  PlatFolder* folder;
};

// Where the survey text's units come from: the whole wide text at once, or
// an ANSI text a window at a time. A window never ends with the first unit
// of a surrogate pair while the text goes on: that unit waits for the next.
struct TextCursor {
  const SurveyText* text;
  PlatAnsiText* ansi;  // open while an ANSI text is read
  zchar* window;       // the ANSI text's converted units
  size_t windowUnits;  // the window's room
  const zchar* units;  // the units at hand: the wide text or the window
  size_t count;        // units at hand
  size_t taken;        // of those, units taken into the record
  size_t before;       // units of the text before those at hand
  zchar held;          // a unit kept back for the next window, or 0
};

// One attempt's state: the buffer the pieces pass through, the body's MD5
// as it grows, the payload's cipher and, for a record longer than the
// buffer, the temporary file it streams into.
struct RecordStream {
  char* buffer;
  size_t capacity;
  size_t used;       // bytes of the buffer filled
  size_t bodyStart;  // where the body starts in the buffer: past the
                     // header's room in the first piece, 0 after it
  PlatHash* sum;
  PayloadCipher cipher;
  RecordPlace* place;
  PlatFile* file;
};

// Finds the data folder and opens the record's folder in it, making the
// data folder when it is missing.
static int open_place(const zchar* fileName, RecordPlace* place) {
  if (place->folder != nullptr) return 1;
  if (!BuildDataFolderPath(place->path)) return 0;
  size_t dataFolderLength = wide_length(place->path);
  if (!AppendRecordName(place->path, fileName, &place->finalComponent)) return 0;
  return OpenRecordFolder(place->path, dataFolderLength, place->finalComponent, &place->folder);
}

static void start_wide(TextCursor* cursor, const SurveyText* text) {
  memset(cursor, 0, sizeof *cursor);
  cursor->text = text;
  cursor->units = text->text;
  cursor->count = text->units;
}

// The ANSI text is opened by start_ansi and closed by end_ansi.
static int start_ansi(TextCursor* cursor, const SurveyText* text, zchar* window,
                      size_t windowUnits) {
  memset(cursor, 0, sizeof *cursor);
  cursor->text = text;
  cursor->window = window;
  cursor->windowUnits = windowUnits;
  cursor->units = window;
  return plat_ansi_text_open(text->ansi, &cursor->ansi);
}

static void end_ansi(TextCursor* cursor) {
  plat_ansi_text_close(cursor->ansi);
  cursor->ansi = nullptr;
}

static int text_over(const TextCursor* cursor) {
  return cursor->before + cursor->count == cursor->text->units;
}

// Converts the next window of an ANSI text once the one at hand is used up.
// A text that gives other units than it was measured with fails.
static int refill(TextCursor* cursor) {
  if (cursor->ansi == nullptr || cursor->taken < cursor->count || text_over(cursor)) return 1;
  cursor->before += cursor->count;
  cursor->count = 0;
  cursor->taken = 0;
  size_t start = 0;
  if (cursor->held != 0) {
    cursor->window[0] = cursor->held;
    cursor->held = 0;
    start = 1;
  }
  int got = 0;
  if (!plat_ansi_text_read(cursor->ansi, cursor->window + start,
                           static_cast<int>(cursor->windowUnits - start), &got) ||
      got < 0)
    return 0;
  size_t count = start + static_cast<size_t>(got);
  if (count > cursor->text->units - cursor->before) return 0;
  if (count > 0 && cursor->before + count < cursor->text->units &&
      utf16_is_high_surrogate(cursor->window[count - 1])) {
    cursor->held = cursor->window[--count];
  }
  cursor->count = count;
  return count > 0;
}

// An ANSI text whose last unit was taken has nothing more to give.
static int ansi_text_ended(TextCursor* cursor) {
  if (cursor->ansi == nullptr) return 1;
  int got = 0;
  return cursor->held == 0 &&
         plat_ansi_text_read(cursor->ansi, cursor->window, static_cast<int>(cursor->windowUnits),
                             &got) &&
         got == 0;
}

static size_t ansi_window_units(const SurveyText* text) {
  size_t most = ANSI_WINDOW_UNITS;
  size_t wanted = text->units + PLAT_ANSI_PIECE_MIN;
  return wanted < most ? wanted : most;
}

int MeasureAnsiText(const char* ansi, SurveyText* text) {
  if (ansi == nullptr || text == nullptr) return 0;
  // A short text needs no more room than its bytes.
  size_t windowUnits = PLAT_ANSI_PIECE_MIN;
  while (windowUnits < ANSI_WINDOW_UNITS && ansi[windowUnits - PLAT_ANSI_PIECE_MIN] != '\0')
    ++windowUnits;
  zchar* window = static_cast<zchar*>(plat_heap_alloc(windowUnits * sizeof(zchar)));
  if (window == nullptr) return 0;
  PlatAnsiText* reader = nullptr;
  int ok = plat_ansi_text_open(ansi, &reader);
  size_t units = 0;
  size_t n = 0;
  size_t start = 0;
  for (int got = 1; ok && got > 0;) {
    ok = plat_ansi_text_read(reader, window + start, static_cast<int>(windowUnits - start), &got) &&
         got >= 0;
    if (!ok) break;
    size_t count = start + static_cast<size_t>(got);
    // A pair's first unit at the end of a window is counted with the second.
    zchar held = 0;
    if (got > 0 && utf16_is_high_surrogate(window[count - 1])) held = window[--count];
    size_t bytes = 0;
    Utf8UnitsFitting(window, count, SIZE_MAX, &bytes);
    units += count;
    n += bytes;
    window[0] = held;
    start = held != 0 ? 1 : 0;
  }
  plat_ansi_text_close(reader);
  plat_heap_free(window);
  if (!ok) return 0;
  text->text = nullptr;
  text->ansi = ansi;
  text->units = units;
  text->n = n;
  return 1;
}

static size_t tail_length(void) { return ENCRYPTED_END_TAG_LENGTH + kRecordFooterLength; }

static int hash_body(RecordStream* stream) {
  return plat_md5_update(stream->sum, stream->buffer + stream->bodyStart,
                         static_cast<uint32_t>(stream->used - stream->bodyStart));
}

static int write_whole(PlatFile* file, const char* bytes, size_t size) {
  uint32_t written = 0;
  return plat_file_write(file, bytes, static_cast<uint32_t>(size), &written) && written == size;
}

// Sends a full buffer on, into the body's MD5 and the temporary file, which
// the first full buffer creates; the header's room goes out with it.
static int send_buffer(RecordStream* stream, const zchar* fileName) {
  if (!hash_body(stream)) return 0;
  if (stream->file == nullptr) {
    if (!open_place(fileName, stream->place)) return 0;
    PlatFile* file = nullptr;
    if (!plat_file_create_temp(stream->place->folder, &file)) return 0;
    stream->file = file;
  }
  if (!write_whole(stream->file, stream->buffer, stream->used)) return 0;
  stream->used = 0;
  stream->bodyStart = 0;
  return 1;
}

// Converts, enciphers and writes as hex the next piece of the units at
// hand that fits in what is left of the buffer, with room kept for the
// tail. A piece of an all-ASCII text is as many units as bytes.
static int fill_piece(RecordStream* stream, TextCursor* cursor, int* last) {
  size_t room = (stream->capacity - stream->used - tail_length() - 1) / 2;
  const zchar* from = cursor->units + cursor->taken;
  size_t rest = cursor->count - cursor->taken;
  size_t bytes = 0;
  size_t units = 0;
  if (cursor->text->n == cursor->text->units) {
    units = rest < room ? rest : room;
    bytes = units;
  } else {
    units = Utf8UnitsFitting(from, rest, room, &bytes);
  }
  *last = units == rest && text_over(cursor);
  if (units == 0 && !*last) return ATTEMPT_DONE;  // the buffer is full
  char* digits = stream->buffer + stream->used;
  if (bytes > 0 && plat_utf16_to_utf8_part(from, static_cast<int>(units), digits + bytes,
                                           static_cast<int>(bytes)) != static_cast<int>(bytes))
    return ATTEMPT_FAILED;
  // An empty text still passes through the cipher as one empty final piece.
  if (!EncipherPieceToHex(&stream->cipher, bytes, *last, digits))
    return stream->cipher.form == PAYLOAD_RC4 ? ATTEMPT_RC4_REFUSED : ATTEMPT_FAILED;
  stream->used += 2 * bytes;
  cursor->taken += units;
  return ATTEMPT_DONE;
}

// The header for the body's SUM, kRecordHeaderLength bytes at out.
static int finish_header(RecordStream* stream, char* out) {
  uint8_t digest[16];
  char sum[SUM_TEXT_CAPACITY];
  return plat_md5_value(stream->sum, digest) &&
         BytesToHexText(digest, sizeof digest, sum, sizeof sum) && PlaceRecordHeader(sum, out);
}

// A record that fits in the buffer is written whole; a longer one has its
// last piece written and then its header, over the room left at the start.
static int store(RecordStream* stream, const zchar* fileName) {
  RecordPlace* place = stream->place;
  if (stream->file == nullptr) {
    if (!finish_header(stream, stream->buffer) || !open_place(fileName, place)) return 0;
    return WriteRecordFile(place->folder, place->path + place->finalComponent, stream->buffer,
                           stream->used);
  }
  char header[RECORD_HEADER_CAPACITY];
  uint32_t written = 0;
  if (!write_whole(stream->file, stream->buffer, stream->used) || !finish_header(stream, header) ||
      !plat_file_write_at(stream->file, 0, header, static_cast<uint32_t>(kRecordHeaderLength),
                          &written) ||
      written != kRecordHeaderLength)
    return 0;
  PlatFile* file = stream->file;
  stream->file = nullptr;  // released by the commit either way
  return plat_file_commit(file, place->folder, place->path + place->finalComponent);
}

// The record in one form of the payload: the facts and the start tag, the
// text piece by piece, the end tag and the footer, then the header.
static int make_record(RecordStream* stream, const char* facts, size_t factsLength,
                       TextCursor* cursor, const zchar* fileName) {
  char* body = stream->buffer + kRecordHeaderLength;
  memcpy(body, facts, factsLength);
  memcpy(body + factsLength, EncryptedStartTag(&stream->cipher), ENCRYPTED_START_TAG_LENGTH);
  stream->used = kRecordHeaderLength + factsLength + ENCRYPTED_START_TAG_LENGTH;
  stream->bodyStart = kRecordHeaderLength;
  // The buffer goes on only when it is full, not when a window is used up.
  for (int last = 0; !last;) {
    if (!refill(cursor)) return ATTEMPT_FAILED;
    int filled = fill_piece(stream, cursor, &last);
    if (filled != ATTEMPT_DONE) return filled;
    if (!last && cursor->taken < cursor->count && !send_buffer(stream, fileName))
      return ATTEMPT_FAILED;
  }
  if (!ansi_text_ended(cursor)) return ATTEMPT_FAILED;
  memcpy(stream->buffer + stream->used, kEncryptedEndTag, ENCRYPTED_END_TAG_LENGTH);
  stream->used += ENCRYPTED_END_TAG_LENGTH;
  if (!hash_body(stream)) return ATTEMPT_FAILED;
  memcpy(stream->buffer + stream->used, kRecordFooter, kRecordFooterLength);
  stream->used += kRecordFooterLength;
  return store(stream, fileName) ? ATTEMPT_DONE : ATTEMPT_FAILED;
}

// One attempt in one form; whatever it held is released, and a temporary
// file it made is removed unless the record was committed.
static int attempt(RecordStream* stream, int form, PlatCrypto* enhanced, PlatCrypto* standard,
                   const char* facts, size_t factsLength, const char* dateText,
                   const SurveyText* text, zchar* window, const zchar* fileName) {
  int started = form == PAYLOAD_RC4 ? StartRc4Cipher(enhanced, dateText, &stream->cipher)
                                    : StartXorCipher(standard, dateText, &stream->cipher);
  if (!started) return form == PAYLOAD_RC4 ? ATTEMPT_RC4_REFUSED : ATTEMPT_FAILED;
  int outcome = ATTEMPT_FAILED;
  stream->sum = nullptr;
  stream->file = nullptr;
  TextCursor cursor;
  int opened = 1;
  if (text->ansi != nullptr)
    opened = start_ansi(&cursor, text, window, ansi_window_units(text));
  else
    start_wide(&cursor, text);
  if (opened && plat_md5_create(standard, &stream->sum))
    outcome = make_record(stream, facts, factsLength, &cursor, fileName);
  end_ansi(&cursor);
  plat_file_discard(stream->file);
  stream->file = nullptr;
  plat_md5_destroy(stream->sum);
  stream->sum = nullptr;
  EndCipher(&stream->cipher);
  return outcome;
}

// The enhanced provider's context is held for the whole record, so that the
// default provider, acquired after it, finds the provider's library still
// loaded. RC4 refused at any piece makes the whole record again in the XOR
// form.
int WriteRecord(const zchar* fileName, const RecordFacts* facts, const SurveyText* text) {
  if (text == nullptr || (text->text == nullptr) == (text->ansi == nullptr) ||
      text->n > ENCRYPTED_TEXT_MAX)
    return 0;
  char joined[RECORD_FACTS_CAPACITY];
  size_t factsLength = JoinRecordFacts(facts, joined);
  size_t needed = kRecordHeaderLength + factsLength + ENCRYPTED_START_TAG_LENGTH + 2 * text->n +
                  tail_length() + 1;
  RecordStream stream;
  memset(&stream, 0, sizeof stream);
  const size_t most = RECORD_BUFFER_BYTES;
  stream.capacity = needed < most ? needed : most;
  stream.buffer = static_cast<char*>(plat_heap_alloc(stream.capacity));
  if (stream.buffer == nullptr) return 0;
  zchar* window = nullptr;
  if (text->ansi != nullptr) {
    window = static_cast<zchar*>(plat_heap_alloc(ansi_window_units(text) * sizeof(zchar)));
    if (window == nullptr) {
      plat_heap_free(stream.buffer);
      return 0;
    }
  }
  RecordPlace place;
  memset(&place, 0, sizeof place);
  stream.place = &place;
  PlatCrypto* enhanced = nullptr;
  if (!plat_crypto_open(PLAT_PROVIDER_ENHANCED, &enhanced)) enhanced = nullptr;
  PlatCrypto* standard = nullptr;
  int outcome = ATTEMPT_FAILED;
  if (plat_crypto_open(PLAT_PROVIDER_DEFAULT, &standard)) {
    outcome = attempt(&stream, PAYLOAD_RC4, enhanced, standard, joined, factsLength,
                      facts->dateText, text, window, fileName);
    if (outcome == ATTEMPT_RC4_REFUSED)
      outcome = attempt(&stream, PAYLOAD_XOR, enhanced, standard, joined, factsLength,
                        facts->dateText, text, window, fileName);
    plat_crypto_close(standard);
  }
  plat_crypto_close(enhanced);
  plat_folder_close(place.folder);
  plat_heap_free(window);
  plat_heap_free(stream.buffer);
  return outcome == ATTEMPT_DONE;
}
