// The README's table of records lists the columns of the stores' one schema
// source, in its order and with its SQLite types.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "store_schema.h"

namespace {

std::string readme_records_table() {
  std::ifstream in(std::string(KTQ_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  std::string readme = text.str();
  size_t start = readme.find("CREATE TABLE records (\n");
  if (start == std::string::npos) return {};
  size_t end = readme.find("\n)", start);
  return readme.substr(start, end - start);
}

TEST(SchemaReadme, ListsTheColumnsOfRecordsInOrderWithTheirTypes) {
  std::string table = readme_records_table();
  ASSERT_FALSE(table.empty()) << "no CREATE TABLE records in the README";
  // Each "name TYPE[ NOT NULL]" before a comma, comments left out.
  std::vector<std::string> listed;
  std::istringstream lines(table.substr(table.find('\n') + 1));
  std::string line;
  const std::regex column(R"(([a-z_0-9]+) (TEXT|INTEGER)( NOT NULL)?)");
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find("--"));
    if (line.find("PRIMARY KEY") != std::string::npos) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), column), end; it != end; ++it)
      listed.push_back(it->str());
  }
  std::vector<std::string> wanted;
  for (size_t n = 0; n < ktq::kRecordColumnCount; ++n)
    wanted.push_back(std::string(ktq::kRecordColumnTable[n].name) + " " +
                     ktq::kRecordColumnTable[n].sqlite_type);
  EXPECT_EQ(listed, wanted);
}

}  // namespace
