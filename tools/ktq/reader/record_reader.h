// Checks one survey record held in memory and decodes every field it carries.
// The reader shares nothing with the library's record builders except MD5 and
// RC4, so that it can tell when they go wrong.
#ifndef KTQ_RECORD_READER_H
#define KTQ_RECORD_READER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktq {

struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t service_pack_major = 0;
  uint32_t service_pack_minor = 0;
  uint32_t architecture = 0;  // processor-architecture code
};

// One thing wrong with a record or its file.
struct Finding {
  std::string_view code;  // one of kFindingCodes, never changes meaning
  std::string message;    // for people: says where and what, with the values found
};

struct FindingCode {
  std::string_view code;
  bool input;  // the file could not be read at all (exit status 3)
  std::string_view meaning;
};

// Every code a finding can carry, in the order the help and the README list them.
extern const FindingCode kFindingCodes[];
extern const size_t kFindingCodeCount;

// What one record holds and everything wrong with it. A field that could not
// be found or decoded stays empty.
struct RecordReport {
  std::vector<Finding> findings;            // empty when the record checks out
  std::optional<std::string> sum;           // SUM text as the header states it
  std::optional<std::string> computed_sum;  // MD5 of the body that was found
  std::optional<std::string> version;
  std::optional<OsVersion> os;
  std::optional<std::string> date;        // the Date element's content
  std::optional<int> utc_offset_minutes;  // positive east of UTC
  std::optional<std::string> utc;      // the Date less its offset, YYYY-MM-DDTHH:MM:SSZ (UTC unless
                                       // daylight time was in force)
  std::optional<int64_t> utc_seconds;  // the same, seconds since 1970-01-01T00:00:00Z
  std::optional<uint32_t> lcid;
  std::optional<std::string> locale_name;  // ICU's name for the LCID
  std::optional<std::string> id;
  bool id_cut = false;                 // ID is not whole: no end tag, or longer than kMaxIdBytes
  std::optional<char> cipher;          // 'R' or 'X' once recognised
  std::optional<std::string> payload;  // deciphered bytes
  bool payload_is_utf8 = false;
  // Findings past the first kMaxListedFindings are counted here, not kept;
  // then the last finding, too_many_findings, gives their number.
  size_t unlisted_findings = 0;

  bool ok() const { return findings.empty(); }
  // Whether any finding says the file itself could not be read.
  bool input_failed() const;
};

// Largest file taken for a record; a real one is a few hundred bytes plus
// twice its survey text.
constexpr size_t kMaxRecordSize = size_t{64} << 20;

// The longest ID content the library writes: its ID element fills at most
// 127 bytes (a 128-byte buffer with its terminator), "<ID>" included, and
// an element cut short there has no end tag. A longer ID is a finding, and
// only its first kMaxIdBytes (to a character's start) are kept.
constexpr size_t kMaxIdBytes = 128 - 1 - 4;

// Findings kept per record: a real record has a handful at most, and a
// hostile one could otherwise have one per byte.
constexpr size_t kMaxListedFindings = 100;

// Memory the XML check may use for one file. A record needs a few KiB;
// deep nesting or huge names would otherwise cost many times the file.
constexpr size_t kXmlMemoryBudget = size_t{32} << 20;

// The codes of the report's findings, each once, in the order first found.
std::vector<std::string_view> distinct_codes(const RecordReport& report);

// Finding codes joined by single spaces, each once, in the order first found.
std::string finding_codes(const RecordReport& report);

// How the body's fields are read. A record in the plain form (see
// is_plain_record_xml) is read by hand, any other by expat, whose reading of
// a well-formed record is the XML text of its fields; kExpat reads every
// record by expat, so that tests and the fuzzer can hold the two to one
// answer.
enum class ReadingPath { kChosen, kExpat };

// Inspects the whole content of one record file, in time linear in its size
// and memory of at most a small multiple of it.
RecordReport inspect_record(std::string_view bytes, ReadingPath path = ReadingPath::kChosen);

// Whether the bytes are a record in exactly the form the library writes
// (header, the six elements in order with plain ASCII content, footer and
// nothing else), which is well-formed XML without asking an XML parser.
bool is_plain_record_xml(std::string_view bytes);

// "x86", "ARM", "Itanium", "x64", "ARM64" or "unknown".
const char* architecture_name(uint32_t code);

}  // namespace ktq

#endif
