#include "pipeline/record_pipeline.h"

#include <string.h>

#include "gate/collection_gate.h"
#include "pipeline/record_file.h"
#include "pipeline/record_folder.h"
#include "pipeline/record_name.h"
#include "record/bounded_text.h"
#include "record/encrypted_element.h"
#include "record/md5_hex_digest.h"
#include "record/record_document.h"
#include "record/utf8_text.h"

// Finds the data folder, opens the record's folder in it (making the data
// folder when it is missing) and writes the record there.
static int store_record(const zchar* fileName, const char* record,
                        size_t length) {
  zchar path[PLAT_PATH_CAPACITY] = {0};
  if (!BuildDataFolderPath(path)) return 0;
  size_t dataFolderLength = wide_length(path);
  size_t finalComponent = 0;
  if (!AppendRecordName(path, fileName, &finalComponent)) return 0;
  PlatFolder* folder = nullptr;
  if (!OpenRecordFolder(path, dataFolderLength, finalComponent, &folder))
    return 0;
  int result = WriteRecordFile(folder, path + finalComponent, record, length);
  plat_folder_close(folder);
  return result;
}

// Fills the body (fact pieces, then the Encrypted element) that starts at
// record + kRecordHeaderLength, the footer after it and, from the body's
// SUM, the header in the room left in front. The enhanced provider's
// context is held until the SUM is taken, so that the default provider
// finds the provider's library still loaded.
static int fill_record(char* record, const char* facts, size_t factsLength,
                       const char* dateText, const char* utf8Text, size_t n) {
  char* body = record + kRecordHeaderLength;
  size_t bodyLength = factsLength + EncryptedElementLength(n);
  memcpy(body, facts, factsLength);
  PlatCrypto* enhanced = nullptr;
  if (!plat_crypto_open(PLAT_PROVIDER_ENHANCED, &enhanced)) enhanced = nullptr;
  int result = 0;
  char sum[MD5_HEX_CAPACITY];
  if (WriteEncryptedElement(enhanced, utf8Text, n, dateText, body + factsLength) &&
      Md5HexDigest(body, static_cast<uint32_t>(bodyLength), sum)) {
    memcpy(body + bodyLength, kRecordFooter, kRecordFooterLength);
    result = PlaceRecordHeader(record, sum);
  }
  plat_crypto_close(enhanced);
  return result;
}

// The whole record in one zero-filled block: header, body and footer.
static int write_record(const zchar* fileName, const RecordFacts* facts,
                        const char* utf8Text, size_t n) {
  char joined[RECORD_FACTS_CAPACITY];
  size_t factsLength = JoinRecordFacts(facts, joined);
  size_t length = kRecordHeaderLength + factsLength + EncryptedElementLength(n) +
                  kRecordFooterLength;
  char* record = static_cast<char*>(plat_heap_alloc(length));
  if (record == nullptr) return 0;
  int result = 0;
  if (fill_record(record, joined, factsLength, facts->dateText, utf8Text, n))
    result = store_record(fileName, record, length);
  plat_heap_free(record);
  return result;
}

int RunRecordPipeline(const zchar* fileName, const zchar* appInfo) {
  if (!IsCollectionAllowed()) return 0;
  // Names that would leave the data folder are refused before any work.
  if (CheckRecordName(fileName) != NAME_OK || appInfo == nullptr) return 0;
  size_t n = Utf8LengthOfWide(appInfo);
  if (n > ENCRYPTED_TEXT_MAX) return 0;
  RecordFacts facts;
  GatherRecordFacts(&facts);
  char* utf8Text = WideToUtf8OfLength(appInfo, n);
  if (utf8Text == nullptr) return 0;
  int result = write_record(fileName, &facts, utf8Text, n);
  plat_heap_free(utf8Text);
  return result;
}
