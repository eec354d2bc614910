// ktq against a machine of the fleet that an attacker controls: every byte
// of its records and every name, type and link in its folder. Each test
// builds the attacker's folder and checks that ktq gives the sound result.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "ktq_runner.h"
#include "record_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ktq_test::KtqTest;
using ktq_test::lines_of;
using ktq_test::Outcome;
using ktq_test::write_file;

std::string record_with_payload(const std::string& payload) {
  ktq_test::RecordPieces pieces;
  pieces.payload = payload;
  return ktq_test::build_record(pieces);
}

std::string damaged_record() {
  std::string record = record_with_payload("damaged");
  record[record.find("{0F1E") + 1] ^= 0x01;
  return record;
}

// Byte sequences that act on a terminal when written raw.
const std::pair<const char*, std::string> kTerminalActors[] = {
    {"ESC", "\x1b"}, {"BEL", "\x07"}, {"DEL", "\x7f"}, {"CSI U+009B", "\xC2\x9B"},
    {"U+202E", "\xE2\x80\xAE"}, {"U+2066", "\xE2\x81\xA6"}, {"CR", "\r"},
};

void expect_nothing_raw(const std::string& text, const char* stream) {
  for (const auto& [what, bytes] : kTerminalActors) {
    EXPECT_EQ(text.find(bytes), std::string::npos) << what << " raw on " << stream << ":\n" << text;
  }
}

class HostileTest : public KtqTest {};

// Names, IDs and payloads that would set the title, clear the screen,
// reorder the line or forge another record's block reach text output and
// stderr escaped, and JSON and CSV with their exact bytes.
TEST_F(HostileTest, NothingRawReachesTheTerminal) {
  fs::path tree = root_ / "tree";
  fs::create_directory(tree);
  const std::string forged = "x\n\nFAKE-innocent.KTQ: ok\n\nreal.KTQ";
  const std::string titled = "\x1b]0;owned\x07.KTQ";
  const std::string payload = "clear\x1b[2J csi\xC2\x9B" "2J del\x7f flip\xE2\x80\xAE" "txt.exe";
  write_file(tree / forged, damaged_record());
  write_file(tree / titled, record_with_payload(payload));
  ktq_test::RecordPieces bidi_id;
  bidi_id.id = "<ID>{\xE2\x81\xA6" "0F1E}\xE2\x80\xAE</ID>";
  write_file(tree / "\xC2\x9B" "2J.KTQ", ktq_test::build_record(bidi_id));
  const std::string gone = (root_ / "\x1b[2Jgone\xE2\x80\xAE.KTQ").string();

  Outcome text = run_ktq({"inspect", "--summary", tree.string(), gone});
  EXPECT_EQ(text.status, 3) << text.err;
  expect_nothing_raw(text.out, "stdout");
  expect_nothing_raw(text.err, "stderr");
  EXPECT_NE(text.err.find("ktq: unreadable: cannot open "), std::string::npos) << text.err;
  // Every line is a record's first line, an indented detail, a gap or the
  // summary: no name passes for a block of its own.
  bool in_summary = false;
  for (const std::string& line : lines_of(text.out)) {
    in_summary = in_summary || line.rfind("summary: ", 0) == 0;
    bool block_start = line.rfind(tree.string() + "/", 0) == 0;
    EXPECT_TRUE(in_summary || block_start || line.empty() || line.rfind("  ", 0) == 0) << line;
    if (block_start) {
      bool ends_well = line.size() >= 8 && (line.compare(line.size() - 4, 4, ": ok") == 0 ||
                                           line.compare(line.size() - 8, 8, ": FAILED") == 0);
      EXPECT_TRUE(ends_well) << line;
    }
  }
  EXPECT_NE(text.out.find(tree.string() + "/x\\n\\nFAKE-innocent.KTQ: ok\\n\\nreal.KTQ: FAILED\n"), std::string::npos)
      << text.out;

  Outcome as_json = run_ktq({"inspect", "--json", tree.string()});
  std::vector<std::string> lines = lines_of(as_json.out);
  ASSERT_EQ(lines.size(), 3u) << as_json.out;
  std::vector<std::string> files;
  for (const std::string& line : lines) files.push_back(json::parse(line)["file"]);
  EXPECT_EQ(files, (std::vector<std::string>{(tree / titled).string(), (tree / forged).string(),
                                             (tree / "\xC2\x9B" "2J.KTQ").string()}));
  EXPECT_EQ(json::parse(lines[0])["payload"], payload);
  EXPECT_EQ(json::parse(lines[2])["id"], "{\xE2\x81\xA6" "0F1E}\xE2\x80\xAE");

  Outcome as_csv = run_ktq({"inspect", "--csv", (tree / titled).string()});
  EXPECT_NE(as_csv.out.find("," + payload + ","), std::string::npos) << as_csv.out;
}

}  // namespace
