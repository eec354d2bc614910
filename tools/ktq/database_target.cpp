/*
 * Tells a PostgreSQL target from a file path by its text alone, and rewrites such a target so that
 * it can be shown without its passwords. Both entry points look for a URI scheme first and then
 * for a leading libpq keyword followed by "=". A URI is cut apart at its authority, query and
 * fragment, while a keyword string is walked pair by pair with the same scanner that recognised
 * it. No state is kept and no connection made: the helpers pass offsets into the text, with 0 or
 * npos for no match.
 */
#include "database_target.h"

#include <algorithm>
#include <cctype>
#include <iterator>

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
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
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
  // Lowered for the callers, which compare it with lower-case names; it is filled in even when no
  // "=" follows.
  keyword = lower(text.substr(at, end - at));
  while (end < text.size() && is_space(text[end])) ++end;
  // White space may stand before the "=": "host = a" gives 6. An empty keyword, as in "=a", is
  // refused.
  if (keyword.empty() || end >= text.size() || text[end] != '=') return std::string::npos;
  return end + 1;
}

// The end of the value that starts at `at`: single-quoted with backslash
// escapes, or up to the next white space.
size_t value_end(const std::string& text, size_t at) {
  if (at < text.size() && text[at] == '\'') {
    for (size_t n = at + 1; n < text.size(); ++n) {
      // Steps over the escaped character, so that \' does not close the value.
      if (text[n] == '\\')
        ++n;
      else if (text[n] == '\'')
        return n + 1;
    }
    // A quote that is never closed takes the rest of the text, so no tail of a quoted password is
    // read as a further pair and shown.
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
      // Copied as typed, letter case and quotes included: "Host=a  password='x y' port=1" comes
      // out as "Host=a port=1".
      shown += text.substr(at, end - at);
    }
    // Lies beyond the old position, since a keyword and its "=" were consumed; this is what ends
    // the loop.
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
  // The last "@" counts, so one inside a password stays on the side that is cut: "u:p@q@h" becomes
  // "u@h".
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
  // The bound is <=, so an empty query still takes one turn; after the last parameter start is
  // past the size and the loop ends.
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string parameter = query.substr(start, amp - start);
    std::string name = lower(parameter.substr(0, parameter.find('=')));
    // Empty parameters go too: "a=1&&password=x&b=2" gives "a=1&b=2".
    if (!parameter.empty() && name != "password" && name != "sslpassword")
      kept += (kept.empty() ? "" : "&") + parameter;
    start = amp + 1;
  }
  return shown + (kept.empty() ? "" : "?" + kept) + fragment;
}

}  // namespace

bool is_postgres_target(std::string_view text) {
  std::string database(text);
  if (uri_scheme_end(database) != 0) return true;
  size_t at = 0;
  while (at < database.size() && is_space(database[at])) ++at;
  std::string keyword;
  if (keyword_end(database, at, keyword) == std::string::npos) return false;
  // Any other keyword leaves the text a path, so a file named "fleet=2.db" is not taken for a
  // server.
  return std::find_if(std::begin(kLibpqKeywords), std::end(kLibpqKeywords),
                      [&keyword](const char* known) { return keyword == known; }) !=
         std::end(kLibpqKeywords);
}

std::string database_display_name(const std::string& database) {
  // The URI test comes first: is_postgres_target accepts both forms, and the keyword walk would
  // reduce a URI to "...".
  if (size_t authority = uri_scheme_end(database); authority != 0)
    return uri_without_password(database, authority);
  if (is_postgres_target(database)) return keywords_without_password(database);
  return database;
}

}  // namespace ktq
