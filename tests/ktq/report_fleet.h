// A small fleet of records for the report tests: several systems, locales,
// ciphers and days (with a day between them that has none), damaged
// records, and a record whose file name and survey text are hostile HTML.
#ifndef KTQ_TEST_REPORT_FLEET_H
#define KTQ_TEST_REPORT_FLEET_H

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace ktq_test {

extern const char kHostileName[];     // a record file's name
extern const char kHostilePayload[];  // a survey text
extern const char kHostileSite[];     // a site's name, for an attribute

// Writes the fleet's record files under `folder`, each with its own
// modification time.
void write_fleet(const std::filesystem::path& folder);

// A share of `machines` machine folders, PC-00000 upwards, for collect
// --site-from-folder: machine n holds (n % 3) + 1 copies of one record, the
// newest n days and a half older than `now`, each further one a day older.
void write_machine_share(const std::filesystem::path& share, int machines, time_t now);

// Gives every record a site of its own kind, the empty name to one and
// kHostileSite to the record of kHostilePayload, and its findings the same.
void add_sites(const std::filesystem::path& database);

// Lengthens every text a page shows by an unbroken run of `length` of one
// letter each: IDs 'I', paths 'P', sites 'S', finding messages 'M', codes
// 'C', locale names 'L', architecture names 'A' and ciphers 'X'. A record
// keeps its findings.
void add_long_texts(const std::filesystem::path& database, size_t length);

// Makes the database one of schema version 2, whose tables have no site
// column: the form an earlier collect left.
void remove_sites(const std::filesystem::path& database);

// Runs SQL that returns nothing on an SQLite file, failing the test when it
// fails.
void sql_execute(const std::filesystem::path& database, const std::string& sql);

// Every row of the query, its cells joined by '|' (NULL as "NULL").
std::vector<std::string> sql_rows(const std::filesystem::path& database, const std::string& sql);

}  // namespace ktq_test

#endif
