// The database `ktq report` reads, behind one small interface: a query with
// bound parameters in, rows of text cells out. The report's SQL is plain
// enough for SQLite and PostgreSQL alike; the few places where the two
// differ are the SqlDialect's.
#ifndef KTQ_REPORT_STORE_H
#define KTQ_REPORT_STORE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store_cell.h"

namespace ktq {

struct SqlDialect {
  // The text of the n-th bound parameter, n from 1: "?1" or "$1".
  std::string (*placeholder)(size_t n);
  // Starts the read transaction in which every query of a report sees the
  // same committed state.
  const char* begin_snapshot;
  // One row per column of the table whose name is the first parameter, the
  // column's name in its first cell.
  const char* table_columns;
  // The modification time of the record `table` (an alias of records) as
  // text, YYYY-MM-DDTHH:MM:SSZ.
  std::string (*mtime_text)(const std::string& table);
  // The day of the record r's modification time as the store groups it
  // cheaply, and that key as the text YYYY-MM-DD.
  const char* mtime_day;
  std::string (*day_text)(const std::string& key);
  // Whether the store groups rows by hashing them: SQLite groups by sorting
  // every row, which costs more than summing the rows as they come.
  bool hashes_groups;
};

class ReportStore {
 public:
  virtual ~ReportStore() = default;
  virtual const SqlDialect& dialect() const = 0;
  // Runs one statement with `parameters` bound as text and appends its rows
  // to `rows`; false with `error` set when it fails.
  virtual bool query(const std::string& sql, const std::vector<std::string>& parameters,
                     std::vector<Row>& rows, std::string& error) = 0;
  // The same, giving the rows to `visit` one at a time: a store that can
  // does not hold them all at once.
  virtual bool each_row(const std::string& sql, const std::vector<std::string>& parameters,
                        const std::function<void(const Row&)>& visit, std::string& error) = 0;
  // Another store, on a connection of its own, whose read transaction sees
  // exactly what this one's sees, so that parts of one report can be read
  // at the same time. Called within the read transaction; once a call has
  // given a store, further calls may run on several threads at once, beside
  // queries on this store, and the stores given share theirs the same way.
  // Nothing when the store cannot share what it sees (`error` left empty;
  // its read goes on, begun again when the attempt ended it) or when the
  // other connection fails (`error` set).
  virtual std::unique_ptr<ReportStore> share_snapshot(std::string& error) {
    (void)error;
    return nullptr;
  }
};

}  // namespace ktq

#endif
