#include "database_target.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "pg_connection.h"

namespace ktq {
namespace {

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

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether the text, after any white space, starts with a URI scheme of
// libpq's.
bool is_postgres_uri(const std::string& database, size_t at) {
  std::string start = lower(database.substr(at, 13));
  return start.rfind("postgresql://", 0) == 0 || start.rfind("postgres://", 0) == 0;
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

}  // namespace

bool is_postgres_target(std::string_view text) {
  std::string database(text);
  size_t at = 0;
  while (at < database.size() && is_space(database[at])) ++at;
  if (is_postgres_uri(database, at)) return true;
  std::string keyword;
  if (keyword_end(database, at, keyword) == std::string::npos) return false;
  return std::find_if(std::begin(kLibpqKeywords), std::end(kLibpqKeywords),
                      [&keyword](const char* known) { return keyword == known; }) !=
         std::end(kLibpqKeywords);
}

std::string database_display_name(const std::string& database) {
  return is_postgres_target(database) ? pg_target_description(database) : database;
}

}  // namespace ktq
