// The one place that tells the stores apart: a database named by a
// postgresql:// URI or a libpq keyword string is a server, anything else an
// SQLite file.
#ifndef KTQ_OPEN_STORE_H
#define KTQ_OPEN_STORE_H

#include <memory>
#include <string>

#include "collect_store.h"
#include "database_target.h"
#include "report_store.h"

namespace ktq {

// The store collect loads into; `name` is how messages name the database
// (a server by its host, port, database and user alone).
std::unique_ptr<CollectStore> open_collect_store(const StoreTarget& target, std::string& name,
                                                 std::string& error);

// What a user should be told before the database is opened (a server's
// password file that others can read), or nothing.
std::string database_warning(const std::string& database);

// The database as the report reads it, or nothing and why, when it cannot
// be opened or is not one that collect filled.
std::unique_ptr<ReportStore> open_report_store(const std::string& database, std::string& error);

}  // namespace ktq

#endif
