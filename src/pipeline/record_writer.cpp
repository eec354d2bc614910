#include "pipeline/record_writer.h"

#include <string.h>

#include "pipeline/record_file.h"
#include "pipeline/record_folder.h"
#include "pipeline/record_name.h"
#include "record/bounded_text.h"
#include "record/encrypted_element.h"
#include "record/hex_text.h"
#include "record/md5_hex_digest.h"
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

// Converts, enciphers and writes as hex the next piece of the survey text
// that fits in what is left of the buffer, with room kept for the tail;
// *done counts the units taken so far. A piece of an all-ASCII text is as
// many units as bytes.
static int fill_piece(RecordStream* stream, const SurveyText* text, size_t* done, int* last) {
  size_t room = (stream->capacity - stream->used - tail_length() - 1) / 2;
  size_t rest = text->units - *done;
  size_t bytes = 0;
  size_t units = 0;
  if (text->n == text->units) {
    units = rest < room ? rest : room;
    bytes = units;
  } else {
    units = Utf8UnitsFitting(text->text + *done, rest, room, &bytes);
  }
  *last = units == rest;
  if (units == 0 && !*last) return ATTEMPT_DONE;  // the buffer is full
  char* digits = stream->buffer + stream->used;
  if (bytes > 0 &&
      plat_utf16_to_utf8_part(text->text + *done, static_cast<int>(units), digits + bytes,
                              static_cast<int>(bytes)) != static_cast<int>(bytes))
    return ATTEMPT_FAILED;
  // An empty text still passes through the cipher as one empty final piece.
  if (!EncipherPieceToHex(&stream->cipher, digits, bytes, *last))
    return stream->cipher.form == PAYLOAD_RC4 ? ATTEMPT_RC4_REFUSED : ATTEMPT_FAILED;
  stream->used += 2 * bytes;
  *done += units;
  return ATTEMPT_DONE;
}

// The header for the body's SUM, kRecordHeaderLength bytes at out.
static int finish_header(RecordStream* stream, char* out) {
  uint8_t digest[16];
  char sum[MD5_HEX_CAPACITY];
  return plat_md5_value(stream->sum, digest) &&
         BytesToHexText(digest, sizeof digest, sum, sizeof sum) && PlaceRecordHeader(out, sum);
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
                       const SurveyText* text, const zchar* fileName) {
  char* body = stream->buffer + kRecordHeaderLength;
  memcpy(body, facts, factsLength);
  memcpy(body + factsLength, EncryptedStartTag(&stream->cipher), ENCRYPTED_START_TAG_LENGTH);
  stream->used = kRecordHeaderLength + factsLength + ENCRYPTED_START_TAG_LENGTH;
  stream->bodyStart = kRecordHeaderLength;
  size_t done = 0;
  for (int last = 0; !last;) {
    int filled = fill_piece(stream, text, &done, &last);
    if (filled != ATTEMPT_DONE) return filled;
    if (!last && !send_buffer(stream, fileName)) return ATTEMPT_FAILED;
  }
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
                   const SurveyText* text, const zchar* fileName) {
  int started = form == PAYLOAD_RC4 ? StartRc4Cipher(&stream->cipher, enhanced, dateText)
                                    : StartXorCipher(&stream->cipher, standard, dateText);
  if (!started) return form == PAYLOAD_RC4 ? ATTEMPT_RC4_REFUSED : ATTEMPT_FAILED;
  int outcome = ATTEMPT_FAILED;
  stream->sum = nullptr;
  stream->file = nullptr;
  if (plat_md5_create(standard, &stream->sum))
    outcome = make_record(stream, facts, factsLength, text, fileName);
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
  if (text == nullptr || text->text == nullptr || text->n > ENCRYPTED_TEXT_MAX) return 0;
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
  RecordPlace place;
  memset(&place, 0, sizeof place);
  stream.place = &place;
  PlatCrypto* enhanced = nullptr;
  if (!plat_crypto_open(PLAT_PROVIDER_ENHANCED, &enhanced)) enhanced = nullptr;
  PlatCrypto* standard = nullptr;
  int outcome = ATTEMPT_FAILED;
  if (plat_crypto_open(PLAT_PROVIDER_DEFAULT, &standard)) {
    outcome = attempt(&stream, PAYLOAD_RC4, enhanced, standard, joined, factsLength,
                      facts->dateText, text, fileName);
    if (outcome == ATTEMPT_RC4_REFUSED)
      outcome = attempt(&stream, PAYLOAD_XOR, enhanced, standard, joined, factsLength,
                        facts->dateText, text, fileName);
    plat_crypto_close(standard);
  }
  plat_crypto_close(enhanced);
  plat_folder_close(place.folder);
  plat_heap_free(stream.buffer);
  return outcome == ATTEMPT_DONE;
}
