// The one source of the stores' schema: the columns of records, in the
// order both stores hold them, from which each store's tables are made, and
// the marks that tell a database of collect's from any other.
#ifndef KTQ_STORE_SCHEMA_H
#define KTQ_STORE_SCHEMA_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ktq {

// A column of records, as each store declares it.
struct RecordColumn {
  const char* name;
  const char* sqlite_type;       // with its constraint: "INTEGER NOT NULL"
  const char* postgres_type;     // "bigint NOT NULL", "timestamptz"
  const char* comment;           // what it holds, "" for a name that says it
  const char* postgres_comment;  // where the server's type says it differently, else nullptr
  bool shares_line;              // declared on one line with the next column
  int since = 1;                 // the schema version that added it
};

extern const RecordColumn kRecordColumnTable[];

extern const size_t kRecordColumnCount;

// Whether a column of records holds integers in SQLite.
bool is_integer_column(size_t column);

// The SQLite store's tables and indexes, as SQL; and those of schema
// version 1, which it migrates.
extern const std::string kCollectSchema;
extern const char kCollectSchemaVersion1[];

// What makes a database of version 3 one of version 4 in either store: the
// columns version 4 added to records, and its index (and on the server the
// fillfactor of records).
std::string migration_from_version3_sql(bool postgres);

// The PostgreSQL store's tables and indexes, as SQL, in schema ktq.
extern const std::string kPostgresSchema;
// Made where the server can: the statistics the report's days are planned by.
extern const char kPostgresDayStatisticsSql[];

// How full the server fills a page of ktq.records on insert: below half,
// so that every row's page has room for the new version that each run's
// last_seen and run_mark make, and the update stays on the page without
// touching an index (HOT). At 70, as earlier versions made the table, most
// of a rerun's updates moved their rows and added index entries.
constexpr int kPostgresRecordsFillfactor = 45;
// The fillfactor an earlier ktq gave ktq.records, changed on the next run.
constexpr int kEarlierPostgresRecordsFillfactor = 70;

// Gives ktq.records the fillfactor above: pages filled from then on keep
// the room, and rows that move to them on update take it.
std::string postgres_records_storage_sql();

// SQLite's application_id of a database that collect made: "KTQ1".
constexpr int32_t kApplicationId = 0x4B545131;

// The schema version collect writes, and the newest one report reads.
constexpr int kSchemaVersion = 4;
constexpr int kNewestReportedSchema = 4;

}  // namespace ktq

#endif
