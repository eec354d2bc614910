// What names the database of `collect` and `report`: an SQLite file, or a
// PostgreSQL server by URI or libpq keyword string; and how to show that
// name without a password it may hold.
#ifndef KTQ_DATABASE_TARGET_H
#define KTQ_DATABASE_TARGET_H

#include <string>
#include <string_view>

namespace ktq {

// True when DB names a server rather than a file: a postgresql:// or
// postgres:// URI (white space before it too), or a text that starts with one of libpq's connection
// keywords and "=" ("host=... dbname=..."). A file of such a name can still
// be given as ./host=...
bool is_postgres_target(std::string_view database);

// The database as pages and messages show it: a path as given; a server as
// libpq reads the URI or keyword string, by its service, host, port,
// database and user alone, so that no password it holds is shown.
std::string database_display_name(const std::string& database);

}  // namespace ktq

#endif
