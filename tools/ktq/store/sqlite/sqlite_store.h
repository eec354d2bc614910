// The SQLite store: a database file that collect loads and report reads.
#ifndef KTQ_SQLITE_STORE_H
#define KTQ_SQLITE_STORE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "collect_store.h"
#include "report_store.h"

struct sqlite3;

namespace ktq {

std::unique_ptr<CollectStore> open_sqlite_store(const StoreTarget& target, std::string& error);
std::unique_ptr<ReportStore> open_sqlite_report_store(const std::string& database,
                                                      std::string& error);

// The single number a statement gives (a PRAGMA's value, a count), or
// nothing when it fails.
std::optional<int64_t> sqlite_number(sqlite3* db, const char* sql);

}  // namespace ktq

#endif
