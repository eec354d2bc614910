#include "open_store.h"

#include "database_target.h"
#include "pg_connection.h"
#include "postgres_store.h"
#include "sqlite_store.h"

namespace ktq {

std::unique_ptr<CollectStore> open_collect_store(const StoreTarget& target, std::string& name,
                                                 std::string& error) {
  if (is_postgres_target(target.database)) return open_postgres_store(target, name, error);
  name = target.database;
  return open_sqlite_store(target, error);
}

std::string database_warning(const std::string& database) {
  return is_postgres_target(database) ? pg_password_file_warning(database) : std::string();
}

std::unique_ptr<ReportStore> open_report_store(const std::string& database, std::string& error) {
  if (is_postgres_target(database)) return open_postgres_report_store(database, error);
  return open_sqlite_report_store(database, error);
}

}  // namespace ktq
