// Whom ktq trusts on a PostgreSQL server: its tables live in one schema,
// ktq, that the session's own role owns, and are found by qualified names
// only. Anything in that schema or on its tables that another role owns
// (a table, a function, a trigger's function) could run code as whoever
// runs ktq, so it is refused, never used.
#ifndef KTQ_PG_TRUST_H
#define KTQ_PG_TRUST_H

#include <optional>
#include <string>
#include <vector>

#include "pg_connection.h"

namespace ktq {

// The schema of ktq's tables, and the tables.
extern const char kPgSchema[];
extern const char* const kPgTables[];
extern const size_t kPgTableCount;

// The session's role and the owner of a schema (nothing when there is no
// such schema); false, with `error`, when the server could not say.
bool pg_schema_owner(PgConnection& connection, const std::string& schema, std::string& role,
                     std::optional<std::string>& owner, std::string& error);

// What in `schema` another role than the session's owns or has put on its
// tables: relations, functions, types and operators of another owner,
// triggers calling another role's function or fired from another role's
// table, and rules. With `whole_schema` false only ktq's tables (kPgTables)
// and what is on them count. A few descriptions, empty when none.
bool pg_foreign_objects(PgConnection& connection, const std::string& schema, bool whole_schema,
                        std::vector<std::string>& found, std::string& error);

// The names of kPgTables that `schema` holds, as any kind of relation.
bool pg_present_tables(PgConnection& connection, const std::string& schema,
                       std::vector<std::string>& present, std::string& error);

// The refusal for a schema `owner` that is not `role`, or for `found`
// objects of another role, naming what to do.
std::string pg_foreign_schema_refusal(const std::string& schema, const std::string& owner,
                                      const std::string& role);
std::string pg_foreign_objects_refusal(const std::string& schema,
                                       const std::vector<std::string>& found);

// An error of the server as ktq reports it: a missing privilege (SQLSTATE
// 42501) is said to be one, with what the role needs.
std::string pg_error_text(const PgConnection& connection, const std::string& error);

}  // namespace ktq

#endif
