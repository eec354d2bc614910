// libFuzzer target: any bytes given to ktq's record reader must give a
// report, never a crash, and a report with no errors only for a record
// whose SUM matches; a record read by hand gives the fields and codes that
// expat's reading of it gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "record_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ktq::RecordReport report = ktq::inspect_record(bytes);
  if (report.ok() && (!report.sum || report.sum != report.computed_sum)) std::abort();
  if (ktq::is_plain_record_xml(bytes)) {
    ktq::RecordReport expat = ktq::inspect_record(bytes, ktq::ReadingPath::kExpat);
    if (ktq::distinct_codes(report) != ktq::distinct_codes(expat) ||
        report.version != expat.version || report.date != expat.date || report.utc != expat.utc ||
        report.lcid != expat.lcid || report.id != expat.id || report.id_cut != expat.id_cut ||
        report.cipher != expat.cipher || report.payload != expat.payload ||
        report.computed_sum != expat.computed_sum)
      std::abort();
  }
  return 0;
}
