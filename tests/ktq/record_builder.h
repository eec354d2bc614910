// Builds survey records from chosen pieces, so that the reader can be tried on
// good and damaged records without the library.
#ifndef KTQ_TEST_RECORD_BUILDER_H
#define KTQ_TEST_RECORD_BUILDER_H

#include <string>

namespace ktq_test {

struct RecordPieces {
  std::string version = "<Version>3.2</Version>";
  std::string os_version = "<OSVersion>W.10.0.19045.0.0.9</OSVersion>";
  std::string date_text = "2025-01-31T10:00:00+01:00";
  std::string locale = "<Locale>1033</Locale>";
  std::string id = "<ID>{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}</ID>";
  std::string cipher = "R";  // the C attribute
  std::string payload = "Hello from the survey";
};

// Upper-case hex of the payload enciphered under the MD5 of key_text: RC4 for
// "R", the repeated digest for "X", left as it is for anything else.
std::string encipher_to_hex(const std::string& cipher, const std::string& key_text,
                            const std::string& payload);

// Pieces 2 to 7 in order, the Encrypted one enciphered under date_text.
std::string build_body(const RecordPieces& pieces);

// Header with the MD5 of body as SUM, body, footer.
std::string wrap_body(const std::string& body);

std::string build_record(const RecordPieces& pieces);

}  // namespace ktq_test

#endif
