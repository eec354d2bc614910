// libFuzzer target: WriteAppInfoW on the fake machine with any file name,
// survey text and "guid" bytes must not crash, must release everything, and
// a reported record must be whole with an ID element that closes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "zentor/appinfo.h"

namespace {

// Takes a length-prefixed run of UTF-16 units from the input.
std::u16string TakeWide(const uint8_t*& data, size_t& size) {
  if (size == 0) return u"";
  size_t units = data[0];
  ++data, --size;
  std::u16string text;
  while (units-- > 0 && size >= 2) {
    char16_t unit = static_cast<char16_t>(data[0] | (data[1] << 8));
    if (unit != 0) text += unit;
    data += 2, size -= 2;
  }
  return text;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_reset();
  std::u16string name = TakeWide(data, size);
  std::u16string text = TakeWide(data, size);
  fake_set_setting(u"guid", std::vector<uint8_t>(data, data + size));
  int result = WriteAppInfoW(name.c_str(), nullptr, text.c_str());
  Check(fake_all_released());
  const std::u16string folder = u"C:\\ProgramData\\KestrinZentor";
  for (const auto& entry : fake_machine().files) {
    Check(entry.first.compare(0, folder.size() + 1, folder + u"\\") == 0);
    Check(entry.first.size() >= 4 && entry.first.compare(entry.first.size() - 4, 4, u".KTQ") == 0);
    const std::string& record = entry.second;
    size_t id = record.find("<ID>");
    Check(id != std::string::npos && record.find("</ID><Encrypted", id) != std::string::npos);
  }
  Check(result == (fake_machine().files.empty() ? 0 : 1));
  return 0;
}
