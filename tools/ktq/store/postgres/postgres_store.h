// The PostgreSQL store: a server that collectors of many sites load at once
// and report reads.
#ifndef KTQ_POSTGRES_STORE_H
#define KTQ_POSTGRES_STORE_H

#include <memory>
#include <string>

#include "collect_store.h"
#include "report_store.h"

namespace ktq {

std::unique_ptr<CollectStore> open_postgres_store(const StoreTarget& target, std::string& name,
                                                  std::string& error);
std::unique_ptr<ReportStore> open_postgres_report_store(const std::string& database,
                                                        std::string& error);

}  // namespace ktq

#endif
