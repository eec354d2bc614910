#include "report_data.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "civil_time.h"
#include "record_reader.h"

namespace ktq {
namespace {

// One statement's text and the parameters its placeholders stand for.
struct Statement {
  const SqlDialect& dialect;
  std::string sql;
  std::vector<std::string> parameters;

  // The placeholder of a new parameter holding `value`.
  std::string bind(std::string value) {
    parameters.push_back(std::move(value));
    return dialect.placeholder(parameters.size());
  }
};

// The site of a record as SQL: the column when there is one (NOT NULL in
// every schema that has it, and compared bare so that its indexes serve),
// else one empty name for all.
std::string site_of(const ReportData& data) { return data.has_sites ? "r.site" : "''"; }

// A finding of the record r: in a database of sites, of its site too.
std::string findings_of_record(const ReportData& data) {
  return data.has_sites ? "f.path = r.path AND f.site = r.site" : "f.path = r.path";
}

// The terms of the filters, binding what they compare with.
std::vector<std::string> conditions(Statement& statement, const ReportData& data) {
  std::vector<std::string> terms;
  // Bounds are held in mtime_ns's range as the stored times are, so that a
  // bound past 2262 still takes the files of those years.
  if (data.filters.since) {
    FileTime since{*data.filters.since, 0};
    terms.push_back("r.mtime_ns >= " +
                    statement.bind(std::to_string(saturated_nanoseconds(since))));
  }
  if (data.filters.until) {
    // The whole second of the bound is in, as inspect compares whole seconds.
    FileTime until{*data.filters.until, 999'999'999};
    terms.push_back("r.mtime_ns <= " +
                    statement.bind(std::to_string(saturated_nanoseconds(until))));
  }
  if (data.has_sites && !data.filters.sites.empty()) {
    std::string names;
    for (const std::string& site : data.filters.sites)
      names += (names.empty() ? "" : ", ") + statement.bind(site);
    terms.push_back(site_of(data) + " IN (" + names + ")");
  }
  return terms;
}

std::string joined_where(const std::vector<std::string>& terms) {
  std::string clause;
  for (const std::string& term : terms) clause += (clause.empty() ? " WHERE " : " AND ") + term;
  return clause;
}

// " WHERE ..." for the filters and `extra`, binding what they compare with.
std::string where(Statement& statement, const ReportData& data,
                  const std::string& extra = std::string()) {
  std::vector<std::string> terms = conditions(statement, data);
  if (!extra.empty()) terms.push_back(extra);
  return joined_where(terms);
}

bool run(ReportStore& store, const Statement& statement, std::vector<Row>& rows,
         std::string& error) {
  return store.query(statement.sql, statement.parameters, rows, error);
}

// Runs task(n, a store, error) for every n below `count`: the first on
// `store`, each other one on a connection of its own that shares the
// snapshot of `store`, at the same time, on a thread of its own. A task
// whose connection cannot be had (a server that takes no more, or one that
// shares nothing) runs on `store` afterwards, so every task runs once. The
// error is the first failed task's.
bool run_sharing(ReportStore& store, size_t count,
                 const std::function<bool(size_t, ReportStore&, std::string&)>& task,
                 std::string& error) {
  std::vector<std::unique_ptr<ReportStore>> others(count);
  std::vector<std::string> errors(count);
  std::unique_ptr<bool[]> done(new bool[count]());
  std::vector<std::thread> threads;
  // The first share on this thread, the others on theirs once it is known
  // that the store shares at all.
  std::string unshared;
  if (count > 1) others[1] = store.share_snapshot(unshared);
  for (size_t n = 1; n < count && others[1]; ++n) {
    threads.emplace_back([&, n] {
      std::string ignored;
      if (!others[n]) others[n] = store.share_snapshot(ignored);
      if (others[n]) done[n] = task(n, *others[n], errors[n]);
    });
  }
  if (count > 0) done[0] = task(0, store, errors[0]);
  for (std::thread& thread : threads) thread.join();
  for (size_t n = 0; n < count; ++n) {
    if (n > 0 && !others[n]) done[n] = task(n, store, errors[n]);
    if (!done[n]) {
      error = errors[n];
      return false;
    }
  }
  return true;
}

std::string text(const Cell& cell) { return cell.value_or(std::string()); }

// A text column as the page may show it: the database gives one character
// more than is shown, so that a cut can be told, and never the whole of a
// text of any length.
std::string shown_column(const std::string& column, int64_t limit) {
  return "substr(" + column + ", 1, " + std::to_string(limit + 1) + ")";
}

// A number column the same way, as text: an SQLite column holds text of any
// length whatever its declared type.
std::string shown_number(const std::string& column) {
  return shown_column("CAST(" + column + " AS TEXT)", kTextShown);
}

// The first `limit` characters of UTF-8 text, and "…" when there were more.
std::string cut_text(const std::string& text, int64_t limit) {
  int64_t characters = 0;
  for (size_t n = 0; n < text.size(); ++n) {
    if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) continue;
    if (characters++ == limit) return text.substr(0, n) + "\xE2\x80\xA6";
  }
  return text;
}

Cell cut_cell(const Cell& cell, int64_t limit) {
  return cell ? Cell(cut_text(*cell, limit)) : Cell();
}

// A count the database gave as text; 0 for NULL (a sum over no rows).
int64_t number(const Cell& cell) {
  if (!cell) return 0;
  long long value = 0;
  return std::sscanf(cell->c_str(), "%lld", &value) == 1 ? value : 0;
}

// Records, and damaged ones among them, of each group of sum_groups.
struct GroupCounts {
  int64_t records = 0, damaged = 0;
};

struct RowHash {
  size_t operator()(const Row& row) const {
    size_t hash = row.size();
    for (const Cell& cell : row)
      hash = hash * 1000003 ^ (cell ? std::hash<std::string>()(*cell) : 0x9E3779B9);
    return hash;
  }
};

using Groups = std::unordered_map<Row, GroupCounts, RowHash>;

// A group's key as selected, and as grouped by where the server groups.
struct GroupKey {
  std::string shown, grouped;
};

// A count or sum the database gave as plain digits; 0 for NULL.
int64_t count_of(const Cell& cell) {
  int64_t value = 0;
  if (cell) std::from_chars(cell->data(), cell->data() + cell->size(), value);
  return value;
}

// The records the filters take, counted by `keys` in one pass, grouped by
// the server (one that hashes groups: count_records sums them for the
// others).
bool sum_groups(ReportStore& store, const ReportData& data, const std::vector<GroupKey>& keys,
                Groups& groups, std::string& error) {
  const SqlDialect& dialect = store.dialect();
  Statement statement{dialect, "", {}};
  std::string selected, grouped;
  for (const GroupKey& key : keys) {
    selected += key.shown + ", ";
    grouped += (grouped.empty() ? "" : ", ") + key.grouped;
  }
  const std::string damaged = "CASE WHEN r.ok = 1 THEN 0 ELSE 1 END";
  statement.sql = "SELECT " + selected + "count(*), sum(" + damaged + ")" + " FROM records r" +
                  where(statement, data) + " GROUP BY " + grouped;
  bool shaped = true;
  Row key(keys.size());
  auto add = [&](const Row& row) {
    if (row.size() != keys.size() + 2) {
      shaped = false;
      return;
    }
    std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(keys.size()), key.begin());
    GroupCounts& counts = groups[key];
    counts.records += count_of(row[keys.size()]);
    counts.damaged += count_of(row[keys.size() + 1]);
  };
  if (!store.each_row(statement.sql, statement.parameters, add, error)) return false;
  if (!shaped) error = "a query of the report gave an unexpected row";
  return shaped;
}

// The records of the groups by the `count` key cells from `first`, each of
// them cut as it is shown, most first, then by label, so that both stores
// give one order.
void categories(const Groups& groups, size_t first, size_t count, std::string (*key_of)(const Row&),
                std::string (*label_of)(const Row&), std::vector<CategoryCount>& counts) {
  std::map<Row, int64_t> records;
  for (const auto& [key, group] : groups)
    records[Row(key.begin() + static_cast<std::ptrdiff_t>(first),
                key.begin() + static_cast<std::ptrdiff_t>(first + count))] += group.records;
  for (const auto& [key, total] : records) {
    Row shown = key;
    for (Cell& cell : shown) cell = cut_cell(cell, kTextShown);
    counts.push_back({key_of(shown), label_of(shown), total});
  }
  std::sort(counts.begin(), counts.end(), [](const CategoryCount& a, const CategoryCount& b) {
    return a.count != b.count ? a.count > b.count : a.label < b.label;
  });
}

std::string os_key(const Row& row) {
  if (!row[0]) return "";
  return text(row[0]) + "." + text(row[1]) + "." + text(row[2]) + " " + text(row[3]);
}

std::string os_label(const Row& row) { return row[0] ? os_key(row) : "no OSVersion"; }

std::string locale_key(const Row& row) {
  return row[0] ? text(row[0]) + (row[1] ? " " + *row[1] : "") : "";
}

std::string locale_label(const Row& row) {
  return row[0] ? text(row[0]) + " " + (row[1] ? *row[1] : "(no ICU name)") : "no Locale";
}

std::string cipher_key(const Row& row) { return text(row[0]); }

std::string cipher_label(const Row& row) {
  if (!row[0]) return "no cipher";
  if (*row[0] == "R") return "R (RC4)";
  if (*row[0] == "X") return "X (XOR mask)";
  return *row[0];
}

std::string first_cell(const Row& row) { return text(row[0]); }

// The columns that systems, locales and ciphers are grouped by, each text
// as it is shown, cut.
std::vector<std::string> category_columns() {
  return {shown_number("r.os_major"),
          shown_number("r.os_minor"),
          shown_number("r.os_build"),
          shown_column("r.architecture_name", kTextShown),
          shown_number("r.lcid"),
          shown_column("r.locale_name", kTextShown),
          shown_column("r.cipher", kTextShown)};
}

constexpr size_t kCategoryColumns = 7;

// Systems, locales and ciphers from the groups by category_columns.
void categories_of(const Groups& groups, ReportData& data) {
  categories(groups, 0, 4, os_key, os_label, data.per_os);
  categories(groups, 4, 2, locale_key, locale_label, data.per_locale);
  categories(groups, 6, 1, cipher_key, cipher_label, data.per_cipher);
}

// Systems, locales and ciphers in one pass.
// The columns whose values category_columns shows, in the same order.
constexpr const char* kCategorySources[] = {
    "r.os_major", "r.os_minor",    "r.os_build", "r.architecture_name",
    "r.lcid",     "r.locale_name", "r.cipher"};
static_assert(std::size(kCategorySources) == kCategoryColumns, "a source for each category column");

// Grouped by the stored values, each shown as category_columns shows it: the
// server cuts a text once per group, not once per row, and groups whose
// shown texts are the same are summed as one.
bool count_categories(ReportStore& store, ReportData& data, std::string& error) {
  std::vector<GroupKey> keys;
  std::vector<std::string> shown = category_columns();
  for (size_t n = 0; n < shown.size(); ++n) keys.push_back({shown[n], kCategorySources[n]});
  Groups groups;
  if (!sum_groups(store, data, keys, groups, error)) return false;
  categories_of(groups, data);
  return true;
}

// The codes of every finding as count_findings counts them, read in the
// findings' key order, in which the findings of one record come together:
// each code shown is counted once for the record, without a sort.
bool stream_codes(ReportStore& store, ReportData& data, std::string& error) {
  const std::string record = data.has_sites ? "f.site, f.path" : "'', f.path";
  const std::string order = data.has_sites ? "f.site, f.path" : "f.path";
  const std::string sql = "SELECT " + record + ", " + shown_column("f.code", kTextShown) +
                          " FROM findings f ORDER BY " + order;
  Groups codes;
  Row last(2), code(1);
  std::vector<Cell> of_record;  // the codes of the record last read
  bool shaped = true;
  auto add = [&](const Row& row) {
    if (row.size() != 3) {
      shaped = false;
      return;
    }
    ++data.findings;
    if (of_record.empty() || row[0] != last[0] || row[1] != last[1]) {
      last[0] = row[0];
      last[1] = row[1];
      of_record.clear();
    }
    if (std::find(of_record.begin(), of_record.end(), row[2]) != of_record.end()) return;
    of_record.push_back(row[2]);
    code[0] = row[2];
    ++codes[code].records;
  };
  if (!store.each_row(sql, {}, add, error)) return false;
  if (!shaped) {
    error = "a query of the report gave an unexpected row";
    return false;
  }
  categories(codes, 0, 1, first_cell, first_cell, data.per_code);
  return true;
}

// The records with each finding code and, summed over the codes, the
// findings of the records counted. Every finding belongs to a record (collect
// writes and removes them with it), so with no filter the findings are
// counted alone; a filter joins them to the records it takes.
bool count_findings(ReportStore& store, ReportData& data, std::string& error) {
  Statement code{store.dialect(), "", {}};
  std::vector<std::string> terms = conditions(code, data);
  const std::string record = data.has_sites ? "f.site, f.path" : "f.path";
  if (terms.empty() && !store.dialect().hashes_groups) return stream_codes(store, data, error);
  std::string from = terms.empty() ? "findings f"
                                   : "findings f JOIN records r ON " + findings_of_record(data) +
                                         joined_where(terms);
  code.sql = "SELECT code, count(*), sum(findings) FROM (SELECT " +
             shown_column("f.code", kTextShown) + " AS code, count(*) AS findings FROM " + from +
             " GROUP BY " + shown_column("f.code", kTextShown) + ", " + record +
             ") coded GROUP BY code";
  std::vector<Row> rows;
  if (!run(store, code, rows, error)) return false;
  Groups codes;
  for (const Row& row : rows) {
    if (row.size() != 3) {
      error = "a query of the report gave an unexpected row";
      return false;
    }
    codes[{row[0]}].records += number(row[1]);
    data.findings += number(row[2]);
  }
  categories(codes, 0, 1, first_cell, first_cell, data.per_code);
  return true;
}

// The totals and the chart from the records of each day, keyed by its text.
void days_of(const Groups& days, ReportData& data) {
  std::vector<DayCount> found;
  found.reserve(days.size());
  for (const auto& [day, counts] : days) {
    found.push_back({text(day[0]), counts.records, counts.damaged});
    data.records += counts.records;
    data.damaged += counts.damaged;
  }
  data.ok = data.records - data.damaged;
  data.per_day = fill_date_range(found, data.by_month);
}

// The records of each day, and the totals from them.
bool count_days(ReportStore& store, ReportData& data, std::string& error) {
  const SqlDialect& dialect = store.dialect();
  Groups days;
  if (!sum_groups(store, data, {{dialect.day_text(dialect.mtime_day), dialect.mtime_day}}, days,
                  error))
    return false;
  days_of(days, data);
  return true;
}

// The columns of a RecordBrief, of the record `table`.
std::string brief_columns(const SqlDialect& dialect, const std::string& table) {
  return shown_column(table + ".path", kPathShown) + ", " +
         shown_column(dialect.mtime_text(table), kTextShown) + ", " +
         shown_column(table + ".id", kTextShown) + ", coalesce(length(" + table +
         ".id), 0), substr(" + table + ".payload, 1, " + std::to_string(kPayloadShown) +
         "), coalesce(length(" + table + ".payload), 0), coalesce(length(" + table +
         ".payload_hex), 0) / 2";
}

constexpr size_t kBriefColumns = 7;

// The RecordBrief whose columns start at `first`.
RecordBrief brief_of(const Row& row, size_t first) {
  RecordBrief brief;
  brief.path = cut_text(text(row[first]), kPathShown);
  brief.mtime = cut_text(text(row[first + 1]), kTextShown);
  brief.id = row[first + 2];
  brief.id_chars = number(row[first + 3]);
  if (brief.id && brief.id_chars > kTextShown) brief.id = cut_text(*brief.id, kTextShown);
  brief.payload = row[first + 4];
  brief.payload_chars = number(row[first + 5]);
  brief.payload_hex_bytes = number(row[first + 6]);
  return brief;
}

// The path of a site's first record in `order`, as a subquery of the
// sites counted as s.
std::string first_path(Statement& statement, const ReportData& data, const std::string& order) {
  std::vector<std::string> terms = conditions(statement, data);
  if (data.has_sites) terms.insert(terms.begin(), "r.site = s.site");
  return "(SELECT r.path FROM records r" + joined_where(terms) + " ORDER BY " + order + " LIMIT 1)";
}

// The oldest and newest record of each site that `counted` (a query of
// site and records, bound in `statement`) gives, in the order of sites.
std::string sites_sql(Statement& statement, const ReportData& data, const std::string& counted) {
  const SqlDialect& dialect = statement.dialect;
  std::string oldest = first_path(statement, data, "r.mtime_ns, r.path");
  std::string newest = first_path(statement, data, "r.mtime_ns DESC, r.path");
  std::string same_site = data.has_sites ? "o.site = e.site AND " : "";
  return "SELECT " + shown_column("e.site", kTextShown) + ", e.records, " +
         brief_columns(dialect, "o") + ", " + brief_columns(dialect, "n") +
         " FROM (SELECT s.site AS site, s.records AS records, " + oldest + " AS oldest, " + newest +
         " AS newest FROM (" + counted + ") s) e JOIN records o ON " + same_site +
         "o.path = e.oldest JOIN records n ON " + (data.has_sites ? "n.site = e.site AND " : "") +
         "n.path = e.newest ORDER BY e.site";
}

// Sites looked up in one statement at most.
constexpr size_t kSitesPerLookup = 2500;

// On a server, the sites are counted first, then their records are looked
// up kSitesPerLookup sites at a time, each lot on a connection of its own
// where the store shares its snapshot: a lookup is two probes of an index
// per site, which one server process makes one after another. False with
// `error` empty when the counts cannot be taken apart (a site without a
// name), for one statement to do it all.
bool read_sites_in_lots(ReportStore& store, const ReportData& data, std::vector<Row>& rows,
                        std::string& error) {
  const SqlDialect& dialect = store.dialect();
  Statement count{dialect, "", {}};
  count.sql = "SELECT r.site, count(*) FROM records r" + where(count, data) +
              " GROUP BY r.site ORDER BY r.site";
  std::vector<Row> counted;
  if (!run(store, count, counted, error)) return false;
  std::vector<Statement> lots;
  for (size_t first = 0; first < counted.size(); first += kSitesPerLookup) {
    Statement lot{dialect, "", {}};
    std::string values;
    for (size_t n = first; n < std::min(counted.size(), first + kSitesPerLookup); ++n) {
      const Row& row = counted[n];
      if (row.size() != 2 || !row[0]) return false;
      values += (values.empty() ? "VALUES (" : ", (") + lot.bind(*row[0]) + ", CAST(" +
                lot.bind(std::to_string(number(row[1]))) + " AS BIGINT))";
    }
    lot.sql = sites_sql(lot, data, "SELECT * FROM (" + values + ") AS v(site, records)");
    lots.push_back(std::move(lot));
  }
  std::vector<std::vector<Row>> found(lots.size());
  auto look_up = [&](size_t n, ReportStore& on, std::string& failure) {
    return run(on, lots[n], found[n], failure);
  };
  if (!run_sharing(store, lots.size(), look_up, error)) return false;
  for (std::vector<Row>& lot : found)
    rows.insert(rows.end(), std::make_move_iterator(lot.begin()),
                std::make_move_iterator(lot.end()));
  return true;
}

// The oldest and newest record of each site. The sites are counted from
// records_by_site_time alone; each site's two records are found in it by
// key, ordered as the table shows them (earliest time, then path; latest
// time, then path), and only those two rows are read for their texts, cut.
// Nothing sorts the records with their texts.
bool find_sites(ReportStore& store, ReportData& data, std::string& error) {
  std::vector<Row> rows;
  std::string failure;
  bool read = data.has_sites && store.dialect().hashes_groups &&
              read_sites_in_lots(store, data, rows, failure);
  if (!failure.empty()) {
    error = failure;
    return false;
  }
  if (!read) {
    rows.clear();
    Statement sites{store.dialect(), "", {}};
    // A database without sites is one site, with no name to group by.
    std::string counted = data.has_sites
                              ? "SELECT r.site AS site, count(*) AS records FROM records r" +
                                    where(sites, data) + " GROUP BY r.site"
                              : "SELECT '' AS site, count(*) AS records FROM records r" +
                                    where(sites, data) + " HAVING count(*) > 0";
    sites.sql = sites_sql(sites, data, counted);
    if (!run(store, sites, rows, error)) return false;
  }
  // Sites of the same shown start are told apart by their place in the
  // database's order of names.
  std::map<std::pair<std::string, size_t>, SiteRow> by_site;
  for (size_t place = 0; place < rows.size(); ++place) {
    const Row& row = rows[place];
    if (row.size() != 2 + 2 * kBriefColumns) {
      error = "the sites query gave an unexpected row";
      return false;
    }
    std::string name = cut_text(text(row[0]), kTextShown);
    SiteRow& entry = by_site[{name, place}];
    entry.site = data.has_sites ? name : data.host_name;
    entry.records = number(row[1]);
    entry.oldest = brief_of(row, 2);
    entry.newest = brief_of(row, 2 + kBriefColumns);
  }
  for (auto& [name, entry] : by_site) data.sites.push_back(std::move(entry));
  return true;
}

// The columns of a damaged file as the list shows it, of the record r.
std::string damaged_columns(const SqlDialect& dialect, const ReportData& data) {
  return shown_column("r.path", kPathShown) + ", " +
         shown_column(dialect.mtime_text("r"), kTextShown) + ", " +
         shown_column("r.codes", kTextShown) + ", (SELECT " +
         shown_column("f.message", kTextShown) + " FROM findings f WHERE " +
         findings_of_record(data) + " ORDER BY f.seq LIMIT 1), " +
         shown_column(site_of(data), kTextShown);
}

bool add_damaged(const std::vector<Row>& rows, ReportData& data, std::string& error) {
  for (const Row& row : rows) {
    if (row.size() != 5) {
      error = "a query of the report gave an unexpected row";
      return false;
    }
    data.damaged_files.push_back({cut_text(text(row[0]), kPathShown),
                                  cut_text(text(row[1]), kTextShown),
                                  cut_text(text(row[2]), kTextShown), cut_cell(row[3], kTextShown),
                                  data.has_sites ? cut_cell(row[4], kTextShown) : Cell()});
  }
  return true;
}

bool find_damaged(ReportStore& store, ReportData& data, std::string& error) {
  Statement damaged{store.dialect(), "", {}};
  damaged.sql = "SELECT " + damaged_columns(store.dialect(), data) + " FROM records r" +
                where(damaged, data, "r.ok = 0") + " ORDER BY r.mtime_ns DESC, r.path, " +
                site_of(data) + " LIMIT " + std::to_string(kDamagedShown);
  std::vector<Row> rows;
  return run(store, damaged, rows, error) && add_damaged(rows, data, error);
}

// A damaged record's place in the list: the latest time first, then by
// path and site as SQLite orders text, byte by byte.
struct DamagedPlace {
  int64_t mtime_ns = 0;
  std::string path, site;
};

bool listed_before(const DamagedPlace& a, const DamagedPlace& b) {
  if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
  if (a.path != b.path) return a.path < b.path;
  return a.site < b.site;
}

// Keeps the first kDamagedShown places offered in `newest`, a heap whose
// front is the last of them.
void offer_damaged(int64_t mtime_ns, const Row& row, size_t first,
                   std::vector<DamagedPlace>& newest) {
  const bool full = newest.size() == kDamagedShown;
  if (full && mtime_ns < newest.front().mtime_ns) return;
  DamagedPlace place{mtime_ns, text(row[first]), text(row[first + 1])};
  if (full) {
    if (!listed_before(place, newest.front())) return;
    std::pop_heap(newest.begin(), newest.end(), listed_before);
    newest.back() = std::move(place);
  } else {
    newest.push_back(std::move(place));
  }
  std::push_heap(newest.begin(), newest.end(), listed_before);
}

// The damaged files at `newest`, in the list's order, read in one query by
// their keys.
bool read_damaged(ReportStore& store, ReportData& data, std::vector<DamagedPlace>& newest,
                  std::string& error) {
  std::sort_heap(newest.begin(), newest.end(), listed_before);
  if (newest.empty()) return true;
  Statement statement{store.dialect(), "", {}};
  std::string paths, sites;
  for (const DamagedPlace& place : newest) {
    paths += (paths.empty() ? "" : ", ") + statement.bind(place.path);
    if (data.has_sites) sites += (sites.empty() ? "" : ", ") + statement.bind(place.site);
  }
  // Each column in a list of its own serves the key's index; the rows of
  // other pairs of the two lists are passed by.
  statement.sql = "SELECT r.path, " + site_of(data) + ", " +
                  damaged_columns(store.dialect(), data) + " FROM records r WHERE r.path IN (" +
                  paths + ")" + (data.has_sites ? " AND r.site IN (" + sites + ")" : "");
  std::vector<Row> rows;
  if (!run(store, statement, rows, error)) return false;
  std::map<std::pair<std::string, std::string>, Row> by_key;
  for (const Row& row : rows) {
    if (row.size() < 2) break;
    by_key[{text(row[0]), text(row[1])}] = Row(row.begin() + 2, row.end());
  }
  std::vector<Row> listed;
  for (const DamagedPlace& place : newest) {
    auto found = by_key.find({place.path, place.site});
    if (found == by_key.end()) {
      error = "a damaged record of the report was not found again";
      return false;
    }
    listed.push_back(found->second);
  }
  return add_damaged(listed, data, error);
}

// What SQLite's substr(text, 1, chars) gives of a text: up to a NUL, a
// character being a byte below 0xC0 or such a byte with the continuation
// bytes after it.
std::string sqlite_prefix(const std::string& text, int64_t chars) {
  const char* at = text.c_str();
  for (; *at != '\0' && chars > 0; --chars) {
    if (static_cast<unsigned char>(*at++) < 0xC0) continue;
    while ((static_cast<unsigned char>(*at) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.c_str(), at);
}

// The raw columns that category_columns show, in their order: SQLite gives
// a number as the text that CAST gives, and the shown text is cut from it.
const char* const kRawCategoryColumns[kCategoryColumns] = {
    "r.os_major", "r.os_minor",    "r.os_build", "r.architecture_name",
    "r.lcid",     "r.locale_name", "r.cipher"};

// Totals, days, systems, locales, ciphers and the newest damaged files from
// one pass over the records the filters take, each row summed as it comes
// by its raw columns, which SQLite gives more cheaply than their shown
// texts: those are cut afterwards from the few values found. For a store
// that groups by sorting, which costs more than the sums.
bool count_records(ReportStore& store, ReportData& data, std::string& error) {
  Statement statement{store.dialect(), "", {}};
  std::string columns = "r.mtime";
  for (const char* column : kRawCategoryColumns) columns += std::string(", ") + column;
  // A damaged record's key, NULL for the others, which the list passes by.
  for (const std::string& column :
       {std::string("r.mtime_ns"), std::string("r.path"), site_of(data)})
    columns += ", CASE WHEN r.ok = 0 THEN " + column + " END";
  statement.sql = "SELECT " + columns + ", CASE WHEN r.ok = 1 THEN 0 ELSE 1 END FROM records r" +
                  where(statement, data);
  constexpr size_t kPlace = 1 + kCategoryColumns, kDamaged = kPlace + 3;
  // The day is the first ten characters of the time's text, as the chart
  // groups it.
  std::unordered_map<std::string, GroupCounts> days;
  std::string day;
  Groups raw;
  Row category(kCategoryColumns);
  std::vector<DamagedPlace> newest;
  bool shaped = true;
  auto add = [&](const Row& row) {
    if (row.size() != kDamaged + 1) {
      shaped = false;
      return;
    }
    const bool damaged = !row[kDamaged] || *row[kDamaged] != "0";
    day = row[0] ? sqlite_prefix(*row[0], 10) : std::string();
    GroupCounts& of_day = days[day];
    ++of_day.records;
    of_day.damaged += damaged ? 1 : 0;
    std::copy(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(kPlace), category.begin());
    ++raw[category].records;
    if (row[kPlace]) offer_damaged(count_of(row[kPlace]), row, kPlace + 1, newest);
  };
  if (!store.each_row(statement.sql, statement.parameters, add, error)) return false;
  if (!shaped) {
    error = "a query of the report gave an unexpected row";
    return false;
  }
  Groups by_day;
  for (const auto& [text, counts] : days) by_day[{Cell(text)}] = counts;
  Groups shown;
  for (const auto& [key, counts] : raw) {
    Row cut(key.size());
    for (size_t n = 0; n < key.size(); ++n)
      if (key[n]) cut[n] = sqlite_prefix(*key[n], kTextShown + 1);
    shown[cut].records += counts.records;
  }
  days_of(by_day, data);
  categories_of(shown, data);
  return read_damaged(store, data, newest, error);
}

bool has_site_column(ReportStore& store, bool& has_sites, std::string& error) {
  std::vector<Row> columns;
  if (!store.query(store.dialect().table_columns, {"records"}, columns, error)) return false;
  has_sites = std::any_of(columns.begin(), columns.end(),
                          [](const Row& row) { return !row.empty() && row[0] == "site"; });
  return true;
}

// "YYYY-MM-DD" as days since 1970, or nothing.
std::optional<int64_t> day_number(const std::string& day) {
  int year = 0;
  unsigned month = 0, date = 0;
  char tail = 0;
  if (day.size() != 10 ||
      std::sscanf(day.c_str(), "%4d-%2u-%2u%c", &year, &month, &date, &tail) != 3 || month < 1 ||
      month > 12 || date < 1 || date > 31) {
    return std::nullopt;
  }
  return days_from_civil(year, month, date);
}

std::string day_text(int64_t days, bool month_only) {
  int64_t year;
  unsigned month, date;
  civil_from_days(days, year, month, date);
  char text[32];
  if (month_only)
    std::snprintf(text, sizeof text, "%04lld-%02u", static_cast<long long>(year), month);
  else
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(year), month, date);
  return text;
}

}  // namespace

std::vector<DayCount> fill_date_range(const std::vector<DayCount>& found, bool& by_month) {
  std::map<int64_t, DayCount> days;
  for (const DayCount& count : found) {
    if (std::optional<int64_t> day = day_number(count.day)) days[*day] = count;
  }
  std::vector<DayCount> range;
  by_month = false;
  if (days.empty()) return range;
  int64_t first = days.begin()->first, last = days.rbegin()->first;
  by_month = last - first + 1 > kMostDaysShown;
  for (int64_t day = first; day <= last; ++day) {
    std::string label = day_text(day, by_month);
    if (range.empty() || range.back().day != label) range.push_back({label, 0, 0});
    auto at = days.find(day);
    if (at == days.end()) continue;
    range.back().records += at->second.records;
    range.back().damaged += at->second.damaged;
  }
  return range;
}

bool list_sites(ReportStore& store, const std::string& host_name, std::vector<std::string>& sites,
                bool& has_sites, std::string& error) {
  if (!has_site_column(store, has_sites, error)) return false;
  sites.clear();
  if (!has_sites) {
    sites.push_back(host_name);
    return true;
  }
  // The bare column, which records_by_site_time gives in order; a NULL
  // site is named as the empty one.
  std::vector<Row> rows;
  if (!store.query("SELECT DISTINCT site FROM records", {}, rows, error)) return false;
  for (const Row& row : rows) sites.push_back(text(row[0]));
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  return true;
}

namespace {

// One part of the report: it fills fields of its own in `data`, read by no
// other part.
using ReportPart = bool (*)(ReportStore& store, ReportData& data, std::string& error);

// Takes the fields a part filled in `piece` into `data`, where they are
// still empty.
void take_part(ReportData&& piece, ReportData& data) {
  data.records += piece.records;
  data.ok += piece.ok;
  data.damaged += piece.damaged;
  data.findings += piece.findings;
  data.by_month = data.by_month || piece.by_month;
  auto take = [](auto& from, auto& into) {
    if (into.empty()) into = std::move(from);
  };
  take(piece.per_day, data.per_day);
  take(piece.per_os, data.per_os);
  take(piece.per_locale, data.per_locale);
  take(piece.per_cipher, data.per_cipher);
  take(piece.per_code, data.per_code);
  take(piece.sites, data.sites);
  take(piece.damaged_files, data.damaged_files);
}

// Runs the parts at the same time where the store shares its snapshot, one
// after another where it does not: the page is the same either way, since
// every part sees the same state.
bool run_parts(ReportStore& store, const std::vector<ReportPart>& parts, ReportData& data,
               std::string& error) {
  std::vector<ReportData> pieces(parts.size(), data);
  auto read_part = [&](size_t n, ReportStore& on, std::string& failure) {
    return parts[n](on, pieces[n], failure);
  };
  if (!run_sharing(store, parts.size(), read_part, error)) return false;
  for (ReportData& piece : pieces) take_part(std::move(piece), data);
  return true;
}

}  // namespace

bool gather_report(ReportStore& store, const ReportFilters& filters, const std::string& host_name,
                   ReportData& data, std::string& error) {
  data = ReportData{};
  data.filters = filters;
  data.host_name = host_name;
  std::vector<Row> ignored;
  if (!store.query(store.dialect().begin_snapshot, {}, ignored, error) ||
      !has_site_column(store, data.has_sites, error))
    return false;
  // Where the store groups rows itself, the days, the categories and the
  // damaged files are queries of their own; otherwise one streamed pass.
  std::vector<ReportPart> parts;
  if (store.dialect().hashes_groups)
    parts = {count_days, count_categories, find_damaged};
  else
    parts = {count_records};
  parts.push_back(count_findings);
  parts.push_back(find_sites);
  return run_parts(store, parts, data, error);
}

}  // namespace ktq
