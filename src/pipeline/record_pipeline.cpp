#include "pipeline/record_pipeline.h"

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
static int store_record(const zchar* fileName, const char* header,
                        const char* body) {
  zchar path[PLAT_PATH_CAPACITY] = {0};
  if (!BuildDataFolderPath(path)) return 0;
  size_t dataFolderLength = wide_length(path);
  size_t finalComponent = 0;
  if (!AppendRecordName(path, fileName, &finalComponent)) return 0;
  PlatFolder* folder = nullptr;
  if (!OpenRecordFolder(path, dataFolderLength, finalComponent, &folder))
    return 0;
  int result = WriteRecordFile(folder, path + finalComponent, header, body,
                               kRecordFooter);
  plat_folder_close(folder);
  return result;
}

// Builds the body and its SUM header from the facts and the caller's text.
static int write_record(const zchar* fileName, const RecordFacts* facts,
                        const char* utf8Text) {
  char* encrypted = BuildEncryptedElement(utf8Text, facts->dateText);
  if (encrypted == nullptr) return 0;
  int result = 0;
  char* body = AssembleRecordBody(facts, encrypted);
  char sum[MD5_HEX_CAPACITY];
  if (body != nullptr &&
      Md5HexDigest(body, static_cast<uint32_t>(text_length(body)), sum)) {
    char header[RECORD_HEADER_CAPACITY];
    FormatRecordHeader(header, sum);
    result = store_record(fileName, header, body);
  }
  plat_heap_free(body);
  plat_heap_free(encrypted);
  return result;
}

int RunRecordPipeline(const zchar* fileName, const zchar* appInfo) {
  if (!IsCollectionAllowed()) return 0;
  // Names that would leave the data folder are refused before any work.
  if (CheckRecordName(fileName) != NAME_OK || appInfo == nullptr) return 0;
  if (Utf8LengthOfWide(appInfo) > ENCRYPTED_TEXT_MAX) return 0;
  RecordFacts facts;
  GatherRecordFacts(&facts);
  char* utf8Text = WideToUtf8(appInfo);
  if (utf8Text == nullptr) return 0;
  int result = write_record(fileName, &facts, utf8Text);
  plat_heap_free(utf8Text);
  return result;
}
