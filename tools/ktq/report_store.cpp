#include "report_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "collect_command.h"

namespace ktq {
namespace {

// The newest schema whose tables the report knows: version 3 adds a site
// column to records, which the report finds by name.
constexpr int64_t kNewestReadableSchema = 3;

// libpq's connection keywords: a text that starts with one of them and "="
// is a keyword string.
constexpr const char* kLibpqKeywords[] = {"host",
                                          "hostaddr",
                                          "port",
                                          "dbname",
                                          "user",
                                          "password",
                                          "passfile",
                                          "channel_binding",
                                          "connect_timeout",
                                          "client_encoding",
                                          "options",
                                          "application_name",
                                          "fallback_application_name",
                                          "keepalives",
                                          "keepalives_idle",
                                          "keepalives_interval",
                                          "keepalives_count",
                                          "tcp_user_timeout",
                                          "replication",
                                          "gssencmode",
                                          "sslmode",
                                          "requiressl",
                                          "sslcompression",
                                          "sslcert",
                                          "sslkey",
                                          "sslpassword",
                                          "sslrootcert",
                                          "sslcrl",
                                          "sslcrldir",
                                          "sslsni",
                                          "requirepeer",
                                          "ssl_min_protocol_version",
                                          "ssl_max_protocol_version",
                                          "krbsrvname",
                                          "gsslib",
                                          "service",
                                          "target_session_attrs",
                                          "load_balance_hosts"};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

size_t uri_scheme_end(const std::string& database) {
  std::string start = lower(database.substr(0, 13));
  if (start.rfind("postgresql://", 0) == 0) return 13;
  if (start.rfind("postgres://", 0) == 0) return 11;
  return 0;
}

// The keyword at `at` in a keyword string and the end of its "=", or npos.
size_t keyword_end(const std::string& text, size_t at, std::string& keyword) {
  size_t end = at;
  while (end < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_')) {
    ++end;
  }
  keyword = lower(text.substr(at, end - at));
  while (end < text.size() && is_space(text[end])) ++end;
  if (keyword.empty() || end >= text.size() || text[end] != '=') return std::string::npos;
  return end + 1;
}

// The end of the value that starts at `at`: single-quoted with backslash
// escapes, or up to the next white space.
size_t value_end(const std::string& text, size_t at) {
  if (at < text.size() && text[at] == '\'') {
    for (size_t n = at + 1; n < text.size(); ++n) {
      if (text[n] == '\\')
        ++n;
      else if (text[n] == '\'')
        return n + 1;
    }
    return text.size();
  }
  while (at < text.size() && !is_space(text[at])) ++at;
  return at;
}

// A keyword string without its password and sslpassword pairs.
std::string keywords_without_password(const std::string& text) {
  std::string shown;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    if (at >= text.size()) break;
    std::string keyword;
    size_t value = keyword_end(text, at, keyword);
    if (value == std::string::npos) {
      // Not a keyword string after all past this point: shown no further.
      shown += shown.empty() ? "..." : " ...";
      break;
    }
    while (value < text.size() && is_space(text[value])) ++value;
    size_t end = value_end(text, value);
    if (keyword != "password" && keyword != "sslpassword") {
      if (!shown.empty()) shown += ' ';
      shown += text.substr(at, end - at);
    }
    at = end;
  }
  return shown;
}

// A URI without the password of its user information and without password
// parameters in its query.
std::string uri_without_password(const std::string& uri, size_t authority) {
  size_t authority_end = uri.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = uri.size();
  std::string shown = uri.substr(0, authority);
  std::string host_part = uri.substr(authority, authority_end - authority);
  size_t at_sign = host_part.rfind('@');
  if (at_sign != std::string::npos) {
    std::string user = host_part.substr(0, at_sign);
    user = user.substr(0, user.find(':'));
    host_part = user + host_part.substr(at_sign);
  }
  shown += host_part;
  std::string rest = uri.substr(authority_end);
  size_t question = rest.find('?');
  if (question == std::string::npos) return shown + rest;
  size_t hash = rest.find('#', question);
  std::string fragment = hash == std::string::npos ? "" : rest.substr(hash);
  std::string query = rest.substr(
      question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
  shown += rest.substr(0, question);
  std::string kept;
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string parameter = query.substr(start, amp - start);
    std::string name = lower(parameter.substr(0, parameter.find('=')));
    if (!parameter.empty() && name != "password" && name != "sslpassword")
      kept += (kept.empty() ? "" : "&") + parameter;
    start = amp + 1;
  }
  return shown + (kept.empty() ? "" : "?" + kept) + fragment;
}

std::string sqlite_placeholder(size_t n) { return "?" + std::to_string(n); }

const SqlDialect kSqliteDialect = {
    sqlite_placeholder,
    "BEGIN",
    "SELECT name FROM pragma_table_info(?1)",
};

class SqliteStore : public ReportStore {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore() override { sqlite3_close(db_); }

  const SqlDialect& dialect() const override { return kSqliteDialect; }

  bool query(const std::string& sql, const std::vector<std::string>& parameters,
             std::vector<Row>& rows, std::string& error) override {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      sqlite3_finalize(statement);
      return false;
    }
    for (size_t n = 0; n < parameters.size(); ++n) {
      sqlite3_bind_text(statement, static_cast<int>(n + 1), parameters[n].data(),
                        static_cast<int>(parameters[n].size()), SQLITE_STATIC);
    }
    int step;
    int columns = sqlite3_column_count(statement);
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      Row row;
      row.reserve(static_cast<size_t>(columns));
      for (int n = 0; n < columns; ++n) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, n));
        if (text == nullptr)
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(
              std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, n))));
      }
      rows.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) error = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return step == SQLITE_DONE;
  }

 private:
  sqlite3* db_;
};

// A number the statement gives in its first row and column, or nothing.
std::optional<int64_t> pragma_number(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::optional<int64_t> number;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    number = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return number;
}

// Why the database is not one collect made, or nothing when it is.
std::optional<std::string> sqlite_refusal(sqlite3* db) {
  std::optional<int64_t> application = pragma_number(db, "PRAGMA application_id");
  std::optional<int64_t> version = pragma_number(db, "PRAGMA user_version");
  std::optional<int64_t> tables = pragma_number(
      db,
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('records', "
      "'findings')");
  if (!application || !version || !tables) return std::string(sqlite3_errmsg(db));
  if (*application == kApplicationId) {
    if (*version > kNewestReadableSchema) {
      return "the database holds schema version " + std::to_string(*version) + ", newer than the " +
             std::to_string(kNewestReadableSchema) + " this ktq reads: use a newer ktq";
    }
    if (*tables == 2) return std::nullopt;
  } else if (*application != 0) {
    return std::string("the database belongs to another program (its application_id is not ktq's)");
  } else if (*tables == 2) {
    // An earlier ktq set no application_id; its tables are the same.
    return std::nullopt;
  }
  return std::string(
      "the database has no tables records and findings: it is not one that ktq "
      "collect made");
}

}  // namespace

bool names_postgresql(const std::string& database) {
  if (uri_scheme_end(database) != 0) return true;
  size_t at = 0;
  while (at < database.size() && is_space(database[at])) ++at;
  std::string keyword;
  if (keyword_end(database, at, keyword) == std::string::npos) return false;
  return std::find_if(std::begin(kLibpqKeywords), std::end(kLibpqKeywords),
                      [&keyword](const char* known) { return keyword == known; }) !=
         std::end(kLibpqKeywords);
}

std::string database_display_name(const std::string& database) {
  if (size_t authority = uri_scheme_end(database); authority != 0)
    return uri_without_password(database, authority);
  if (names_postgresql(database)) return keywords_without_password(database);
  return database;
}

std::unique_ptr<ReportStore> open_report_store(const std::string& database, std::string& error) {
  if (names_postgresql(database)) {
    error = "ktq report reads only the SQLite databases of ktq collect so far, not PostgreSQL";
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10'000);
  if (std::optional<std::string> refusal = sqlite_refusal(db)) {
    error = *refusal;
    sqlite3_close(db);
    return nullptr;
  }
  return std::make_unique<SqliteStore>(db);
}

}  // namespace ktq
