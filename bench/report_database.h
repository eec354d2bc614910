// A database of about a million records for measuring `ktq report`: 10,000
// record files of several systems, locales and ciphers, some damaged,
// modified over 300 days, collected once and then copied in SQL 99 times
// with other sites, paths and times.
#ifndef KTQ_BENCH_REPORT_DATABASE_H
#define KTQ_BENCH_REPORT_DATABASE_H

#include <filesystem>
#include <string>

namespace ktq_bench {

// Fills `database` (an SQLite file that does not exist yet, or a PostgreSQL
// database that is empty) from record files it writes under `scratch` and
// removes again. With `many_sites` the rows are of 10,000 sites, else of one.
// False with `error` set when a step fails.
bool make_report_database(const std::string& database, bool many_sites,
                          const std::filesystem::path& scratch, std::string& error);

}  // namespace ktq_bench

#endif
