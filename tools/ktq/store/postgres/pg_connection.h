// One connection to a PostgreSQL server through libpq, for collect and for
// whatever else reads the same database: connect from a URI or a keyword
// string, run parameterised queries, and name the server in messages
// without ever repeating a password.
#ifndef KTQ_PG_CONNECTION_H
#define KTQ_PG_CONNECTION_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store_cell.h"

struct pg_conn;

namespace ktq {

struct PgConnCloser {
  void operator()(pg_conn* connection) const;
};

class PgConnection {
 public:
  // Connects to the target. A password (or sslpassword) written in the
  // target itself is refused: the command line is readable by every user of
  // the machine, so it is taken only from PGPASSWORD or the password file,
  // as libpq does. White space before the target is dropped.
  // The error names the server, never a password.
  static std::unique_ptr<PgConnection> connect(const std::string& target, std::string& error);

  // The server as messages name it: host, port, database and user.
  const std::string& server() const { return server_; }

  // Runs one statement with its parameters bound as text (never spliced into
  // the SQL); rows, when given, receive its result. A statement of several
  // commands may be run without parameters.
  bool execute(const std::string& sql, const Row& parameters, std::vector<Row>* rows,
               std::string& error);
  bool execute(const std::string& sql, std::string& error) {
    return execute(sql, {}, nullptr, error);
  }

  // Sends `data` to a COPY ... FROM STDIN statement, in COPY's text format;
  // `stored`, when given, receives the number of rows the server took.
  bool copy_in(const std::string& sql, const std::string& data, std::string& error,
               size_t* stored = nullptr);
  // Receives what a COPY ... TO STDOUT statement sends, in its format.
  bool copy_out(const std::string& sql, std::string& data, std::string& error);

  // The SQLSTATE of the last statement when it failed, e.g. "40P01"; empty
  // when it did not, or when the server gave none (a lost connection).
  const std::string& last_state() const { return last_state_; }

  pg_conn* handle() { return connection_.get(); }

 private:
  bool start_copy(const std::string& sql, bool in, std::string& error);
  bool finish_copy(bool ok, size_t* stored, std::string& error);

  std::unique_ptr<pg_conn, PgConnCloser> connection_;
  std::string server_;
  std::string last_state_;
};

// The server a target names, as PgConnection::server() would before
// connecting; "(unparsable connection string)" when libpq cannot read it.
std::string pg_target_description(const std::string& target);

// A warning when libpq would pass over the password file it reads for this
// target (one that others may read, or not a plain file), naming the file;
// empty otherwise. connect() keeps libpq from printing its own.
std::string pg_password_file_warning(const std::string& target);

// Appends a value to a line of COPY text format: tabs, newlines and
// backslashes escaped; nothing is \N.
void append_copy_field(std::string& line, const Cell& value);

}  // namespace ktq

#endif
