// libFuzzer target with an oracle for containment: any caller's name, UTF-16
// with both separators, through the whole call on the fake machine, whose
// join canonicalises as Windows' does. A call that returns 1 must have
// written exactly one file, at the data folder, a separator and the name's
// own components with ".KTQ", and that record must read back whole, with no
// findings and the text as its payload. Nothing may appear anywhere else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "record_reader.h"
#include "unicode_text.h"
#include "zentor/appinfo.h"

namespace {

const std::u16string kDataFolder = kFakeDataFolder;
// Subfolders that exist, so that names with folders can succeed.
const char16_t* const kSubfolders[] = {u"sub", u"sub\\deeper", u"a.b", u"Sub2"};

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsSlash(char16_t c) { return c == u'\\' || c == u'/'; }

// The name's components as a join keeps them inside the folder: one
// leading separator, "." and empty components dropped; the final one kept.
std::vector<std::u16string> Components(const std::u16string& name) {
  std::vector<std::u16string> parts;
  size_t start = !name.empty() && IsSlash(name[0]) ? 1 : 0;
  for (size_t i = start;; ++i) {
    if (i < name.size() && !IsSlash(name[i])) continue;
    std::u16string part = name.substr(start, i - start);
    bool final = i >= name.size();
    if (final || (!part.empty() && part != u".")) parts.push_back(part);
    if (final) break;
    start = i + 1;
  }
  return parts;
}

// ".KTQ" in place of the extension: from the last dot that no space follows.
std::u16string WithRecordExtension(const std::u16string& leaf) {
  size_t dot = std::u16string::npos;
  for (size_t i = 0; i < leaf.size(); ++i) {
    if (leaf[i] == u' ') dot = std::u16string::npos;
    else if (leaf[i] == u'.') dot = i;
  }
  return (dot == std::u16string::npos ? leaf : leaf.substr(0, dot)) + u".KTQ";
}

std::u16string ExpectedRecordPath(const std::u16string& name) {
  std::vector<std::u16string> parts = Components(name);
  std::u16string path = kDataFolder;
  for (size_t i = 0; i < parts.size(); ++i)
    path += u"\\" + (i + 1 == parts.size() ? WithRecordExtension(parts[i]) : parts[i]);
  return path;
}

std::u16string TakeWide(const uint8_t*& data, size_t& size, size_t most) {
  std::u16string text;
  while (size >= 2 && text.size() < most) {
    char16_t unit = static_cast<char16_t>(data[0] | (data[1] << 8));
    data += 2, size -= 2;
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_reset();
  FakeMachine& m = fake_machine();
  m.directories.insert(kDataFolder);
  for (const char16_t* sub : kSubfolders) m.directories.insert(kDataFolder + u"\\" + sub);
  const auto directories_before = m.directories;
  std::u16string name = TakeWide(data, size, 300);
  std::u16string text = TakeWide(data, size, 64);
  int result = WriteAppInfoW(name.c_str(), nullptr, text.c_str());
  Check(fake_all_released());
  Check(m.directories == directories_before);  // no folder made or lost
  for (const auto& entry : m.files)
    Check(entry.first.compare(0, kDataFolder.size() + 1, kDataFolder + u"\\") == 0);
  if (result != 1) {
    Check(m.files.empty());
    return 0;
  }
  Check(m.files.size() == 1);
  const auto& record = *m.files.begin();
  Check(record.first == ExpectedRecordPath(name));
  ktq::RecordReport report = ktq::inspect_record(record.second);
  Check(report.ok());
  Check(report.payload.has_value() && *report.payload == ktq::utf16_to_utf8(text));
  return 0;
}
