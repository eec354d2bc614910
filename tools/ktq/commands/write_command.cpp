#include "write_command.h"
#include "command.h"
#include <iostream>
#include <memory>

#include <optional>
#include <ostream>

#include "refusal_reasons.h"
#include "terminal_text.h"
#include "unicode_text.h"

#include "zentor/appinfo.h"

namespace ktq {
namespace {

// The library only says 0; ask its own rules which of them refused, in the
// order a call applies them.
std::string refusal_reason(const std::filesystem::path& root,
                           const std::optional<std::u16string>& wide_name) {
  if (std::optional<std::string> gate = gate_refusal(root)) return *gate;
  if (!wide_name) return "the name cannot be converted from the system's code page";
  if (std::optional<std::string> rule = name_refusal(*wide_name))
    return "the name is refused: " + *rule;
  std::optional<std::string> folder = library_data_folder();
  std::optional<std::string> record = library_record_path(*wide_name);
  if (!folder || !record) return "the record's path does not fit";
  return "the record could not be written: " + folder_problem(*folder, *record);
}

}  // namespace

int run_write(const std::filesystem::path& root, const std::string& name, const std::string& text,
              bool ansi, std::ostream& out, std::ostream& err) {
  int written = 0;
  std::optional<std::u16string> wide_name;
  if (ansi) {
    written = WriteAppInfoA(name.c_str(), "", text.c_str());
    wide_name = ansi_name_to_utf16(name);
  } else {
    wide_name = utf8_to_utf16(name);
    std::optional<std::u16string> wide_text = utf8_to_utf16(text);
    if (!wide_name || !wide_text) {
      err << "ktq: the " << (wide_name ? "TEXT" : "NAME")
          << " argument is not valid UTF-8; see ktq write --help\n";
      return 2;
    }
    written = WriteAppInfoW(wide_name->c_str(), nullptr, wide_text->c_str());
  }
  if (written != 1) {
    err << "ktq: no record was written for " << terminal_name(name) << ": "
        << terminal_safe(refusal_reason(root, wide_name)) << '\n';
    return 1;
  }
  std::optional<std::string> record = wide_name ? library_record_path(*wide_name) : std::nullopt;
  std::error_code failure;
  if (!record || !std::filesystem::is_regular_file(*record, failure)) {
    err << "ktq: the library reported a record for " << terminal_name(name) << ", but "
        << (record ? terminal_name(*record) + " does not exist"
                   : std::string("its path cannot be formed"))
        << '\n';
    return 1;
  }
  out << terminal_name(*record) << '\n';
  return 0;
}

namespace {

constexpr const char* kWriteFooter = R"(
Calls WriteAppInfoW (NAME and TEXT converted from UTF-8 to UTF-16), or with
--ansi WriteAppInfoA with the bytes as given, and prints the record's path.
When the library writes no record, says why when it can tell: the install-date
window, the system's version cut-off, a refused name, or the data folder.

Exit status: 0 written, 1 no record written, 2 NAME or TEXT is not UTF-8.

Example:
  ktq write survey.txt "Grüße"   prints <root>/var/lib/KestrinZentor/survey.KTQ)";

}  // namespace

CommandDefinition write_command() {
  struct Args {
    std::string name, text;
    bool ansi = false;
  };
  auto args = std::make_shared<Args>();
  CommandDefinition definition{"write", "Write a record through the library and print its path",
                               kWriteFooter};
  definition.options = {
      option("NAME", args->name, "record file name, relative to the data folder", "",
             Completion::kNone, [](CLI::Option& name) { name.required(); }),
      option("TEXT", args->text, "survey text to encipher into the record", "", Completion::kNone,
             [](CLI::Option& text) { text.required(); }),
      flag("--ansi", args->ansi, "call WriteAppInfoA with the bytes as given"),
  };
  definition.run = [args] {
    return run_write(zentor_root(), args->name, args->text, args->ansi, std::cout, std::cerr);
  };
  return definition;
}

}  // namespace ktq
