// libFuzzer target: any bytes given to ktq's record reader must give a
// report, never a crash, and a report with no errors only for a record
// whose SUM matches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "record_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ktq::RecordReport report = ktq::inspect_record(bytes);
  if (report.ok() && (!report.sum || report.sum != report.computed_sum)) std::abort();
  return 0;
}
