#include "pg_connection.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "terminal_text.h"

namespace ktq {

namespace {

// libpq's messages end in a newline and continue on indented lines: one
// line. A line said again (libpq tries a server once with SSL and once
// without, and reports both refusals) is given once.
std::string one_line(const char* message) {
  std::vector<std::string> lines(1);
  for (const char* c = message; c != nullptr && *c != '\0'; ++c) {
    if (*c == '\n') {
      while (c[1] == '\t' || c[1] == ' ') ++c;
      lines.emplace_back();
    } else {
      lines.back() += *c;
    }
  }
  std::string text;
  for (size_t n = 0; n < lines.size(); ++n) {
    if (lines[n].empty() ||
        std::find(lines.begin(), lines.begin() + n, lines[n]) != lines.begin() + n)
      continue;
    text += (text.empty() ? "" : "; ") + lines[n];
  }
  return text.empty() ? std::string("no message from the server") : text;
}

// The target as libpq is given it: white space before a URI is dropped, as
// libpq itself drops it before keywords.
std::string target_text(const std::string& target) {
  size_t start = target.find_first_not_of(" \t\n\r\f\v");
  return start == std::string::npos ? std::string() : target.substr(start);
}

// Where a value holds "password=" in any letter case, or npos.
size_t password_setting_at(const std::string& value) {
  std::string lower;
  for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("password=");
}

struct ParsedOptions {
  bool parsed = false;
  bool has_password = false;
  std::string description;
  std::string passfile;  // the target's passfile setting, if any
};

// What the target says about the server, without connecting, by libpq's
// own reading of it. libpq's parse message is not repeated: it may quote
// the part of the text that holds a password. A password or sslpassword
// counts, and so does a value that holds "password=" (libpq reads
// "db#&password=x" in a URI as the database's name; the server would
// repeat it).
ParsedOptions parse_target(const std::string& target) {
  ParsedOptions result;
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(target_text(target).c_str(), &message);
  PQfreemem(message);
  if (options == nullptr) return result;
  result.parsed = true;
  std::string host, hostaddr, port, dbname, user, service;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr || option->val[0] == '\0') continue;
    std::string keyword = option->keyword;
    if (keyword == "password" || keyword == "sslpassword" ||
        password_setting_at(option->val) != std::string::npos)
      result.has_password = true;
    if (keyword == "host") host = option->val;
    if (keyword == "hostaddr") hostaddr = option->val;
    if (keyword == "port") port = option->val;
    if (keyword == "dbname") dbname = option->val;
    if (keyword == "user") user = option->val;
    if (keyword == "service") service = option->val;
    if (keyword == "passfile") result.passfile = option->val;
  }
  PQconninfoFree(options);
  std::string described;
  auto add = [&described](const char* keyword, const std::string& value) {
    if (value.empty()) return;
    // A value that holds a password setting is named only up to it.
    size_t secret = password_setting_at(value);
    std::string shown = secret == std::string::npos ? value : value.substr(0, secret) + "...";
    described += (described.empty() ? "" : " ") + std::string(keyword) + "=" + shown;
  };
  add("service", service);
  add("host", host.empty() ? hostaddr : host);
  add("port", port);
  add("dbname", dbname);
  add("user", user);
  result.description = described.empty() ? "the default PostgreSQL server" : described;
  return result;
}

// The password file libpq reads for this target when no password is given:
// the target's passfile, PGPASSFILE, or .pgpass in the home directory
// (HOME, else the user's entry); empty when a password is given.
std::string password_file(const ParsedOptions& parsed) {
  const char* password = std::getenv("PGPASSWORD");
  if (password != nullptr && password[0] != '\0') return {};
  if (!parsed.passfile.empty()) return parsed.passfile;
  const char* named = std::getenv("PGPASSFILE");
  if (named != nullptr && named[0] != '\0') return named;
  const char* home = std::getenv("HOME");
  std::string folder = home != nullptr ? home : "";
  if (folder.empty()) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr)
      folder = found->pw_dir;
  }
  return folder.empty() ? std::string() : folder + "/.pgpass";
}

// Why libpq would pass over the password file, in its own terms, or
// nothing: it reads only a plain file that its owner alone may read.
std::string password_file_fault(const std::string& file) {
  struct stat facts {};
  if (file.empty() || stat(file.c_str(), &facts) != 0) return {};
  if (!S_ISREG(facts.st_mode)) return "it is not a plain file";
  if ((facts.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return "it has group or world access; permissions should be u=rw (0600) or less";
  return {};
}

}  // namespace

std::string pg_password_file_warning(const std::string& target) {
  ParsedOptions parsed = parse_target(target);
  if (!parsed.parsed || parsed.has_password) return {};
  std::string file = password_file(parsed);
  std::string fault = password_file_fault(file);
  if (fault.empty()) return {};
  return "libpq ignores the password file " + terminal_name(file) + ": " + fault;
}

void PgConnCloser::operator()(pg_conn* connection) const { PQfinish(connection); }

std::string pg_target_description(const std::string& target) {
  ParsedOptions parsed = parse_target(target);
  return parsed.parsed ? parsed.description : "(unparsable connection string)";
}

std::unique_ptr<PgConnection> PgConnection::connect(const std::string& target, std::string& error) {
  ParsedOptions parsed = parse_target(target);
  if (!parsed.parsed) {
    error = "not a PostgreSQL URI or keyword string that libpq can read";
    return nullptr;
  }
  if (parsed.has_password) {
    error =
        "the connection string holds a password, which any user of this machine can read on a "
        "command line: remove it, and give it in PGPASSWORD or ~/.pgpass (PGPASSFILE) instead";
    return nullptr;
  }
  // Defaults first, so that the target's own settings win. A password file
  // that libpq would pass over with a warning of its own on stderr (the
  // caller warns in ktq's words) is named as one that cannot exist, so that
  // libpq passes over it in silence: /dev/null is never a folder.
  std::string conninfo = target_text(target);
  bool silence_password_file = !password_file_fault(password_file(parsed)).empty();
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname",
                            silence_password_file ? "passfile" : nullptr, nullptr};
  const char* values[] = {"10", "ktq", conninfo.c_str(), "/dev/null/.pgpass", nullptr};
  std::unique_ptr<PgConnection> connection(new PgConnection);
  connection->connection_.reset(PQconnectdbParams(keywords, values, 1));
  pg_conn* handle = connection->connection_.get();
  connection->server_ = parsed.description;
  if (handle == nullptr) {
    error = parsed.description + ": out of memory";
    return nullptr;
  }
  if (PQstatus(handle) != CONNECTION_OK) {
    error = parsed.description + ": " + one_line(PQerrorMessage(handle));
    return nullptr;
  }
  // Notices (a table that was not there to drop, ...) are not ktq's output.
  PQsetNoticeProcessor(
      handle, [](void*, const char*) {}, nullptr);
  auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
  connection->server_ = "host=" + text(PQhost(handle)) + " port=" + text(PQport(handle)) +
                        " dbname=" + text(PQdb(handle)) + " user=" + text(PQuser(handle));
  // Times read back as UTC, as the SQLite store writes them; texts in UTF-8.
  if (PQsetClientEncoding(handle, "UTF8") != 0 ||
      !connection->execute("SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'", error)) {
    error = connection->server_ + ": " + (error.empty() ? one_line(PQerrorMessage(handle)) : error);
    return nullptr;
  }
  return connection;
}

bool PgConnection::execute(const std::string& sql, const Row& parameters, std::vector<Row>* rows,
                           std::string& error) {
  pg_conn* handle = connection_.get();
  last_state_.clear();
  PGresult* result = nullptr;
  if (parameters.empty() && rows == nullptr) {
    result = PQexec(handle, sql.c_str());
  } else {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const Cell& parameter : parameters) {
      values.push_back(parameter ? parameter->c_str() : nullptr);
      lengths.push_back(parameter ? static_cast<int>(parameter->size()) : 0);
    }
    result = PQexecParams(handle, sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), lengths.data(), nullptr, 0);
  }
  ExecStatusType status = PQresultStatus(result);
  bool ok = result != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
  if (!ok) {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    last_state_ = state != nullptr ? state : "";
    error = one_line(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(handle));
    PQclear(result);
    return false;
  }
  if (rows != nullptr) {
    rows->clear();
    int columns = PQnfields(result);
    for (int row = 0; row < PQntuples(result); ++row) {
      Row& cells = rows->emplace_back();
      for (int column = 0; column < columns; ++column) {
        if (PQgetisnull(result, row, column))
          cells.emplace_back();
        else
          cells.emplace_back(std::string(PQgetvalue(result, row, column),
                                         static_cast<size_t>(PQgetlength(result, row, column))));
      }
    }
  }
  PQclear(result);
  return true;
}

// Starts a COPY statement, in (FROM STDIN) or out (TO STDOUT); false, with
// the server's reason, when it does not start.
bool PgConnection::start_copy(const std::string& sql, bool in, std::string& error) {
  pg_conn* handle = connection_.get();
  last_state_.clear();
  PGresult* start = PQexec(handle, sql.c_str());
  bool copying = PQresultStatus(start) == (in ? PGRES_COPY_IN : PGRES_COPY_OUT);
  if (!copying) {
    const char* state = start != nullptr ? PQresultErrorField(start, PG_DIAG_SQLSTATE) : nullptr;
    last_state_ = state != nullptr ? state : "";
    error = one_line(start != nullptr ? PQresultErrorMessage(start) : PQerrorMessage(handle));
  }
  PQclear(start);
  return copying;
}

// Takes the results that end a COPY whose data went `ok`; `stored`, when
// given, receives the rows the server took.
bool PgConnection::finish_copy(bool ok, size_t* stored, std::string& error) {
  pg_conn* handle = connection_.get();
  std::string message;
  while (PGresult* result = PQgetResult(handle)) {
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      ok = false;
      const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      last_state_ = state != nullptr ? state : "";
      message = one_line(PQresultErrorMessage(result));
    } else if (stored != nullptr) {
      *stored = static_cast<size_t>(std::strtoull(PQcmdTuples(result), nullptr, 10));
    }
    PQclear(result);
    if (PQstatus(handle) == CONNECTION_BAD) break;
  }
  if (!ok) error = message.empty() ? one_line(PQerrorMessage(handle)) : message;
  return ok;
}

bool PgConnection::copy_in(const std::string& sql, const std::string& data, std::string& error,
                           size_t* stored) {
  if (!start_copy(sql, true, error)) return false;
  pg_conn* handle = connection_.get();
  // Sent in pieces that fit an int; a send that fails ends the copy.
  constexpr size_t kPiece = 1 << 20;
  bool sent = true;
  for (size_t at = 0; sent && at < data.size(); at += kPiece) {
    size_t length = std::min(kPiece, data.size() - at);
    sent = PQputCopyData(handle, data.data() + at, static_cast<int>(length)) == 1;
  }
  if (PQputCopyEnd(handle, sent ? nullptr : "the client could not send the rows") != 1)
    sent = false;
  return finish_copy(sent, stored, error);
}

bool PgConnection::copy_out(const std::string& sql, std::string& data, std::string& error) {
  if (!start_copy(sql, false, error)) return false;
  pg_conn* handle = connection_.get();
  data.clear();
  char* piece = nullptr;
  int length = 0;
  while ((length = PQgetCopyData(handle, &piece, 0)) > 0) {
    data.append(piece, static_cast<size_t>(length));
    PQfreemem(piece);
  }
  return finish_copy(length == -1, nullptr, error);
}

// The text is appended a run at a time between the bytes that need an
// escape: a batch's COPY text is built on the thread that feeds the server.
void append_copy_field(std::string& line, const Cell& value) {
  if (!value) {
    line += "\\N";
    return;
  }
  const std::string& text = *value;
  size_t run = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char* escape = nullptr;
    switch (text[at]) {
      case '\\':
        escape = "\\\\";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      default:
        continue;
    }
    line.append(text, run, at - run);
    line += escape;
    run = at + 1;
  }
  line.append(text, run, std::string::npos);
}

}  // namespace ktq
