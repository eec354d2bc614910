#include "pg_trust.h"

namespace ktq {

const char kPgSchema[] = "ktq";
const char* const kPgTables[] = {"schema_version", "records", "findings", "collect_runs"};
const size_t kPgTableCount = sizeof kPgTables / sizeof kPgTables[0];

namespace {

// The tables as an array parameter, {schema_version,records,...}.
std::string table_array() {
  std::string array = "{";
  for (size_t n = 0; n < kPgTableCount; ++n)
    array += (n > 0 ? "," : "") + std::string(kPgTables[n]);
  return array + "}";
}

// $1 the schema, $2 the tables to look at or NULL for the whole schema.
// Only the catalogs are read, which need no privilege on what they list.
constexpr const char* kForeignObjectsSql = R"(
WITH me AS (SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = CURRENT_USER),
ns AS (SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = $1),
rel AS (SELECT c.oid, c.relname, c.relowner FROM pg_catalog.pg_class c
        WHERE c.relnamespace = (SELECT oid FROM ns)
          AND ($2::pg_catalog.text[] IS NULL OR c.relname OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.text[])))
SELECT found FROM (
  SELECT 'relation ' || pg_catalog.quote_ident(relname) || ' owned by ' ||
         pg_catalog.pg_get_userbyid(relowner) AS found
    FROM rel WHERE relowner <> (SELECT oid FROM me)
  UNION ALL
  SELECT 'function ' || pg_catalog.quote_ident(p.proname) || ' owned by ' ||
         pg_catalog.pg_get_userbyid(p.proowner)
    FROM pg_catalog.pg_proc p
   WHERE $2 IS NULL AND p.pronamespace = (SELECT oid FROM ns) AND p.proowner <> (SELECT oid FROM me)
  UNION ALL
  SELECT 'type ' || pg_catalog.quote_ident(t.typname) || ' owned by ' ||
         pg_catalog.pg_get_userbyid(t.typowner)
    FROM pg_catalog.pg_type t
   WHERE $2 IS NULL AND t.typnamespace = (SELECT oid FROM ns) AND t.typowner <> (SELECT oid FROM me)
  UNION ALL
  SELECT 'operator ' || o.oprname || ' owned by ' || pg_catalog.pg_get_userbyid(o.oprowner)
    FROM pg_catalog.pg_operator o
   WHERE $2 IS NULL AND o.oprnamespace = (SELECT oid FROM ns) AND o.oprowner <> (SELECT oid FROM me)
  UNION ALL
  SELECT 'trigger ' || pg_catalog.quote_ident(g.tgname) || ' on ' || pg_catalog.quote_ident(rel.relname) ||
         ' calling a function owned by ' || pg_catalog.pg_get_userbyid(p.proowner)
    FROM pg_catalog.pg_trigger g JOIN rel ON rel.oid = g.tgrelid
    JOIN pg_catalog.pg_proc p ON p.oid = g.tgfoid
   WHERE p.proowner <> (SELECT oid FROM me)
     AND p.pronamespace <> 'pg_catalog'::pg_catalog.regnamespace
  UNION ALL
  SELECT 'trigger ' || pg_catalog.quote_ident(g.tgname) || ' on ' || pg_catalog.quote_ident(rel.relname) ||
         ' for a table owned by ' || pg_catalog.pg_get_userbyid(c.relowner)
    FROM pg_catalog.pg_trigger g JOIN rel ON rel.oid = g.tgrelid
    JOIN pg_catalog.pg_class c ON c.oid = g.tgconstrrelid
   WHERE c.relowner <> (SELECT oid FROM me)
  UNION ALL
  SELECT 'rule ' || pg_catalog.quote_ident(w.rulename) || ' on ' || pg_catalog.quote_ident(rel.relname)
    FROM pg_catalog.pg_rewrite w JOIN rel ON rel.oid = w.ev_class
   WHERE w.rulename <> '_RETURN'
) listed ORDER BY found LIMIT 5)";

}  // namespace

bool pg_schema_owner(PgConnection& connection, const std::string& schema, std::string& role,
                     std::optional<std::string>& owner, std::string& error) {
  std::vector<Row> rows;
  if (!connection.execute(
          "SELECT CURRENT_USER::pg_catalog.text, (SELECT pg_catalog.pg_get_userbyid(n.nspowner) "
          "FROM pg_catalog.pg_namespace n WHERE n.nspname = $1)",
          {schema}, &rows, error))
    return false;
  if (rows.size() != 1 || rows[0].size() != 2 || !rows[0][0]) {
    error = "the server did not name the session's role";
    return false;
  }
  role = *rows[0][0];
  owner = rows[0][1];
  return true;
}

bool pg_foreign_objects(PgConnection& connection, const std::string& schema, bool whole_schema,
                        std::vector<std::string>& found, std::string& error) {
  std::vector<Row> rows;
  Cell tables = whole_schema ? Cell() : Cell(table_array());
  if (!connection.execute(kForeignObjectsSql, {schema, tables}, &rows, error)) return false;
  found.clear();
  for (const Row& row : rows) {
    if (!row.empty() && row[0]) found.push_back(*row[0]);
  }
  return true;
}

bool pg_present_tables(PgConnection& connection, const std::string& schema,
                       std::vector<std::string>& present, std::string& error) {
  std::vector<Row> rows;
  if (!connection.execute(
          "SELECT c.relname::pg_catalog.text FROM pg_catalog.pg_class c JOIN "
          "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
          "c.relname OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.text[]) ORDER BY 1",
          {schema, table_array()}, &rows, error))
    return false;
  present.clear();
  for (const Row& row : rows) {
    if (!row.empty() && row[0]) present.push_back(*row[0]);
  }
  return true;
}

std::string pg_foreign_schema_refusal(const std::string& schema, const std::string& owner,
                                      const std::string& role) {
  return "the schema " + schema + " belongs to role " + owner + ", not to " + role +
         " that ktq runs as: ktq uses only a schema " + schema +
         " of its own role; connect as its owner, or have it dropped or renamed";
}

std::string pg_foreign_objects_refusal(const std::string& schema,
                                       const std::vector<std::string>& found) {
  std::string listed;
  for (const std::string& object : found) listed += (listed.empty() ? "" : "; ") + object;
  return "the schema " + schema +
         " holds what another role owns or has put on ktq's tables, which could run as this "
         "session (" +
         listed + "): remove it, or collect as that role";
}

std::string pg_error_text(const PgConnection& connection, const std::string& error) {
  if (connection.last_state() != "42501") return error;
  return error + " (a missing privilege: ktq's role needs CREATE on the database to make " +
         "its schema " + kPgSchema + ", or must own that schema and its tables)";
}

}  // namespace ktq
