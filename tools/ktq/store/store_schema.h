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
// columns version 4 added to records, and its index.
std::string migration_from_version3_sql(bool postgres);

// The PostgreSQL store's tables and indexes, as SQL, in schema ktq.
extern const std::string kPostgresSchema;
// Made where the server can: the statistics the report's days are planned by.
extern const char kPostgresDayStatisticsSql[];

// SQLite's application_id of a database that collect made: "KTQ1".
constexpr int32_t kApplicationId = 0x4B545131;

// The schema version collect writes, and the newest one report reads.
constexpr int kSchemaVersion = 4;
constexpr int kNewestReportedSchema = 4;

}  // namespace ktq

#endif
