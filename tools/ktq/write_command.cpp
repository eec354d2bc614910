#include "write_command.h"

#include <optional>
#include <ostream>

#include "record_path.h"
#include "unicode_text.h"

#include "zentor/appinfo.h"

namespace ktq {

int run_write(const std::filesystem::path& root, const std::string& name, const std::string& text, bool ansi,
              std::ostream& out, std::ostream& err) {
  int written = 0;
  if (ansi) {
    written = WriteAppInfoA(name.c_str(), "", text.c_str());
  } else {
    std::optional<std::u16string> wide_name = utf8_to_utf16(name);
    std::optional<std::u16string> wide_text = utf8_to_utf16(text);
    if (!wide_name || !wide_text) {
      err << "ktq: the " << (wide_name ? "TEXT" : "NAME") << " argument is not valid UTF-8\n";
      return 2;
    }
    written = WriteAppInfoW(wide_name->c_str(), nullptr, wide_text->c_str());
  }
  std::filesystem::path record = record_path_for(root, name);
  if (written != 1) {
    err << "ktq: no record was written for " << name << " (the library returned " << written << ")\n";
    return 1;
  }
  std::error_code failure;
  if (!std::filesystem::is_regular_file(record, failure)) {
    err << "ktq: the library reported a record for " << name << ", but " << record.string()
        << " does not exist\n";
    return 1;
  }
  out << record.string() << '\n';
  return 0;
}

}  // namespace ktq
