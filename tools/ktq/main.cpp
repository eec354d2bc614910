// ktq: writes survey records through the port's library, checks and decodes
// them, and edits the settings the library reads.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

#include "record_report.h"
#include "settings_command.h"
#include "write_command.h"

namespace {

constexpr const char* kMainFooter = R"(
Everything lives under $ZENTOR_ROOT (default /): settings in
etc/Kestrin/Zentor/<ValueName>, records in var/lib/KestrinZentor/<name>.KTQ.

Example:
  ZENTOR_ROOT=/tmp/zroot ktq write app.txt "hello" && ktq inspect /tmp/zroot/var/lib/KestrinZentor/app.KTQ)";

constexpr const char* kWriteFooter = R"(
Calls WriteAppInfoW (NAME and TEXT converted from UTF-8 to UTF-16), or with
--ansi WriteAppInfoA with the bytes as given, and prints the record's path.
Exit status 1 when the library wrote no record.

Example:
  ktq write survey.txt "Grüße"   prints <root>/var/lib/KestrinZentor/survey.KTQ)";

constexpr const char* kInspectFooter = R"(
Checks that each record is well-formed XML with the exact header, SUM and
footer, that the SUM is the MD5 of the body, and that the body holds Version,
OSVersion, Date, Locale, ID and Encrypted in that order; decodes every field
and deciphers the payload with the record's own Date text.
Exit status: 0 all records ok, 1 any record failed or could not be read.

--json prints one object per line and record:
  file                string   the path as given
  ok                  bool     true when nothing is wrong
  errors              [string] every finding, empty when ok
  sum, computed_sum   string   SUM of the header; MD5 of the body found
  version             string   Version content, "3.2"
  os                  object   {major, minor, build, service_pack "d.e",
                               architecture, architecture_name}
  date                string   Date content, YYYY-MM-DDTHH:MM:SS+HH:MM
  utc_offset_minutes  int      offset of Date, positive east of UTC
  locale              object   {lcid, name (ICU, e.g. "en_US", or null)}
  id                  string   ID content; id_cut is true when it had no end tag
  cipher              string   "R" (RC4) or "X" (XOR mask)
  payload             string   deciphered text when it is UTF-8
  payload_utf8        bool     whether the deciphered bytes are UTF-8
  payload_hex         string   deciphered bytes in hex when they are not UTF-8
A field that could not be found or decoded is null.

Examples:
  ktq inspect /var/lib/KestrinZentor/app.KTQ
  ktq inspect --json /var/lib/KestrinZentor/*.KTQ | jq .payload
  find /var/lib/KestrinZentor -name '*.KTQ' -print0 | xargs -0 ktq inspect --json)";

constexpr const char* kSettingsFooter = R"(
Each value is a file in <root>/etc/Kestrin/Zentor holding the raw bytes the
registry would return: dword 4 bytes and qword 8 bytes little-endian, sz
UTF-16LE with a 2-byte terminator, binary as given.

Examples:
  ktq settings set InstallDate 2025-01-31
  ktq settings show)";

constexpr const char* kSetFooter = R"(
Default types: InstallDate qword, UnsupportMajor and UnsupportMinor dword,
everything else (guid too) sz. Numbers are decimal or 0x hex; a qword also
takes "now", YYYY-MM-DD (UTC midnight) or YYYY-MM-DDTHH:MM:SSZ and stores the
file-time count (100 ns units since 1601-01-01 UTC); binary takes hex digits.

Examples:
  ktq settings set InstallDate now
  ktq settings set guid {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
  ktq settings set UnsupportMajor 6)";

// An empty ZENTOR_ROOT counts as unset, since an empty path would no longer stand for the root of
// the file system.
std::filesystem::path zentor_root() {
  const char* root = std::getenv("ZENTOR_ROOT");
  return root != nullptr && *root != '\0' ? root : "/";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ktq: writes, checks and decodes ZentorAppInfo survey records", "ktq"};
  app.footer(kMainFooter);
  app.require_subcommand(1);

  std::string name, text;
  bool ansi = false;
  CLI::App* write = app.add_subcommand("write", "Write a record through the library and print its path");
  write->add_option("NAME", name, "record file name, relative to the data folder")->required();
  write->add_option("TEXT", text, "survey text to encipher into the record")->required();
  write->add_flag("--ansi", ansi, "call WriteAppInfoA with the bytes as given");
  write->footer(kWriteFooter);

  std::vector<std::string> files;
  bool json = false;
  CLI::App* inspect = app.add_subcommand("inspect", "Check and decode record files");
  inspect->add_flag("--json", json, "one JSON object per line and record");
  inspect->add_option("FILE", files, "record files")->required();
  inspect->footer(kInspectFooter);

  CLI::App* settings = app.add_subcommand("settings", "Show or change the settings values the library reads");
  settings->require_subcommand(1);
  settings->footer(kSettingsFooter);
  CLI::App* show = settings->add_subcommand("show", "List every value with its size and meaning");
  show->footer("\nExample:\n  ZENTOR_ROOT=/tmp/zroot ktq settings show");
  std::string value_name, value, type;
  CLI::App* set = settings->add_subcommand("set", "Store one value, creating the settings folder as needed");
  set->add_option("NAME", value_name, "value name, e.g. InstallDate, UnsupportMajor, guid")->required();
  set->add_option("VALUE", value, "the value, read according to its type")->required();
  set->add_option("--type", type, "dword, qword, sz or binary")
      ->check(CLI::IsMember({"dword", "qword", "sz", "binary"}));
  set->footer(kSetFooter);
  CLI::App* unset = settings->add_subcommand("unset", "Remove one value");
  unset->add_option("NAME", value_name, "value name")->required();
  unset->footer("\nExample:\n  ktq settings unset UnsupportMajor");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }

  std::filesystem::path root = zentor_root();
  if (*write) return ktq::run_write(root, name, text, ansi, std::cout, std::cerr);
  if (*inspect) return ktq::inspect_files(files, json, std::cout);
  if (*show) return ktq::settings_show(root, std::cout, std::cerr);
  if (*set) return ktq::settings_set(root, value_name, value, type, std::cout, std::cerr);
  return ktq::settings_unset(root, value_name, std::cout, std::cerr);
}
