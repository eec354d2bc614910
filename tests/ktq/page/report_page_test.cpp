// The pieces of ktq report on their own: HTML escaping, the database's name
// without its password, what names a PostgreSQL database, the date range of
// the chart, and the page drawn from data chosen here.
#include <gtest/gtest.h>

#include <string>

#include "report_data.h"
#include "report_page.h"
#include "database_target.h"
#include "report_store.h"

namespace {

using namespace std::string_literals;

TEST(ReportPageTest, RecordTextIsEscapedForHtml) {
  struct Case {
    std::string text;
    std::string as_text;  // html_text
    std::string as_path;  // html_path
  };
  const Case cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;",
       "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;",
       "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"it's a & b", "it&#39;s a &amp; b", "it&#39;s a &amp; b"},
      {"&amp; stays &lt;", "&amp;amp; stays &amp;lt;", "&amp;amp; stays &amp;lt;"},
      {"C:\\Temp\\a.KTQ", "C:\\Temp\\a.KTQ", "C:\\\\Temp\\\\a.KTQ"},
      {"red\x1b[31m\nnext", "red\\x1B[31m\\nnext", "red\\x1B[31m\\nnext"},
      {"evil\xE2\x80\xAEQTK.exe", "evil\\u202EQTK.exe", "evil\\u202EQTK.exe"},
      {"caf\xE9 <\xFF>", "caf\\xE9 &lt;\\xFF&gt;", "caf\\xE9 &lt;\\xFF&gt;"},
      {"Grüße ✓", "Grüße ✓", "Grüße ✓"},
      {"nul\0in"s, "nul\\x00in", "nul\\x00in"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ktq::html_text(c.text), c.as_text) << c.as_text;
    EXPECT_EQ(ktq::html_path(c.text), c.as_path) << c.as_path;
  }
}

// A server is named as libpq reads its URI or keywords (percent escapes
// decoded, a '#' part of the database's name), by service, host, port,
// database and user alone.
TEST(ReportPageTest, DatabaseNamesLeaveOutPasswords) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/fleet.db", "/srv/fleet.db"},
      {"host=db.example password=secret dbname=fleet", "host=db.example dbname=fleet"},
      {"password = 'se cret\\' x' host=db", "host=db"},
      {"host=db sslpassword=secret", "host=db"},
      {"postgresql://fleet:secret@db.example:5432/fleet",
       "host=db.example port=5432 dbname=fleet user=fleet"},
      {"postgres://fleet:se:cret@db/fleet?sslmode=require&password=secret",
       "host=db dbname=fleet user=fleet"},
      {"postgresql://db.example/fleet?password=secret", "host=db.example dbname=fleet"},
      {"postgresql://u:secret@[::1]/fleet", "host=::1 dbname=fleet user=u"},
      {"POSTGRESQL://u:secret@db/fleet", "(unparsable connection string)"},
      {"postgresql://fleet@db/fleet", "host=db dbname=fleet user=fleet"},
      {"postgresql://u@db/fleet?pass%77ord=secret", "host=db dbname=fleet user=u"},
      {"postgresql://u@db/fleet?%70assword=secret", "host=db dbname=fleet user=u"},
      {"postgresql://u@db/fleet?sslpassword=secret", "host=db dbname=fleet user=u"},
      {"postgresql://u@db/fleet#&password=secret", "host=db dbname=fleet#&... user=u"},
      {"postgresql://u@db/x%26PassWord=secret", "host=db dbname=x&... user=u"},
      {" postgresql://u:secret@db/fleet", "host=db dbname=fleet user=u"},
      {"service=fleet password=secret", "service=fleet"},
      {"postgresql://u:secret@db/fleet?badoption=1", "(unparsable connection string)"},
  };
  for (const auto& [database, shown] : cases) {
    EXPECT_EQ(ktq::database_display_name(database), shown) << database;
    EXPECT_EQ(ktq::database_display_name(database).find("secret"), std::string::npos);
  }
}

TEST(ReportPageTest, PostgresqlIsKnownByItsUriOrKeywords) {
  const std::pair<const char*, bool> cases[] = {
      {"postgres://u@/fleet?host=/run", true},
      {"/srv/a=b.db", false},
      {"postgresqlx://db", false},
      {"my db=x", false},
      {"postgresql://db/fleet", true},
      {"postgres://db", true},
      {"PostgreSQL://db", true},
      {"host=db dbname=fleet", true},
      {"  dbname = fleet", true},
      {"service=fleet", true},
      {"fleet.db", false},
      {"hostile.db", false},
      {"a=b.db", false},
      {"./host=db", false},
      {"postgresql:/x", false},
      {" postgresql://db/fleet", true},
      {"\tpostgres://db", true},
      {"", false},
  };
  for (const auto& [database, postgresql] : cases)
    EXPECT_EQ(ktq::is_postgres_target(database), postgresql) << database;
}

std::vector<std::string> shown(const std::vector<ktq::DayCount>& days) {
  std::vector<std::string> texts;
  for (const ktq::DayCount& day : days)
    texts.push_back(day.day + "=" + std::to_string(day.records) + "/" +
                    std::to_string(day.damaged));
  return texts;
}

TEST(ReportPageTest, TheDateRangeHasEveryDayOrEveryMonth) {
  bool by_month = true;
  EXPECT_TRUE(ktq::fill_date_range({}, by_month).empty());
  EXPECT_FALSE(by_month);
  EXPECT_EQ(shown(ktq::fill_date_range({{"2024-02-28", 2, 1}, {"2024-03-01", 1, 0}, {"bad", 9, 9}},
                                       by_month)),
            (std::vector<std::string>{"2024-02-28=2/1", "2024-02-29=0/0", "2024-03-01=1/0"}));
  EXPECT_FALSE(by_month);
  // Out of order, as a database may give them, and a year end between.
  EXPECT_EQ(shown(ktq::fill_date_range({{"2025-01-01", 1, 0}, {"2024-12-31", 3, 0}}, by_month)),
            (std::vector<std::string>{"2024-12-31=3/0", "2025-01-01=1/0"}));
  // 400 days are still days; one more and the bars are months.
  EXPECT_EQ(ktq::fill_date_range({{"2024-01-01", 1, 0}, {"2025-02-03", 1, 0}}, by_month).size(),
            400u);
  EXPECT_FALSE(by_month);
  EXPECT_EQ(
      shown(ktq::fill_date_range(
          {{"2024-01-01", 1, 0}, {"2024-01-31", 2, 1}, {"2024-03-15", 4, 0}, {"2025-02-04", 5, 5}},
          by_month)),
      (std::vector<std::string>{"2024-01=3/1", "2024-02=0/0", "2024-03=4/0", "2024-04=0/0",
                                "2024-05=0/0", "2024-06=0/0", "2024-07=0/0", "2024-08=0/0",
                                "2024-09=0/0", "2024-10=0/0", "2024-11=0/0", "2024-12=0/0",
                                "2025-01=0/0", "2025-02=5/5"}));
  EXPECT_TRUE(by_month);
}

// The page from data chosen here: each number where its id says, record
// text escaped in text and attributes, and a long tail of categories summed
// into one bar that keeps their total.
TEST(ReportPageTest, ThePageCarriesTheNumbersAndEscapesTheText) {
  ktq::ReportData data;
  data.records = 20;
  data.ok = 17;
  data.damaged = 3;
  data.findings = 5;
  data.has_sites = true;
  data.per_day = {{"2025-03-01", 12, 2}, {"2025-03-02", 0, 0}, {"2025-03-03", 8, 1}};
  for (int n = 0; n < 15; ++n)
    data.per_locale.push_back(
        {"locale" + std::to_string(n), "locale " + std::to_string(n), 15 - n});
  data.per_cipher = {{"R\"><b>", "R\"><b>", 20}};
  ktq::SiteRow site;
  site.site = "<i>north</i>";
  site.records = 20;
  site.oldest.path = "/srv/<old>.KTQ";
  site.newest.path = "/srv/new.KTQ";
  site.newest.payload = "<script>x</script>"s;
  site.newest.payload_chars = 400;
  data.sites.push_back(site);
  data.damaged_files.push_back({"/srv/'quoted'.KTQ", "2025-03-03T00:00:00Z", "sum_mismatch",
                                "SUM <mismatch>"s, "<i>north</i>"s});
  std::string page =
      ktq::render_report_page(data, {"/srv/fleet.db", "2026-01-01T00:00:00Z", "3.2.0"});

  for (const char* part :
       {"id=\"records-total\">20<", "id=\"records-ok\">17<", "id=\"records-damaged\">3<",
        "id=\"findings-total\">5<", "id=\"sites-total\">1<",
        "data-day=\"2025-03-02\" data-count=\"0\"",
        "data-day=\"2025-03-01\" data-count=\"12\" data-damaged=\"2\"",
        "data-key=\"locale0\" data-count=\"15\"", "data-key=\"locale11\" data-count=\"4\"",
        // The three smallest, 3 + 2 + 1, as one bar.
        "data-others=\"3\" data-count=\"6\"", "data-key=\"R&quot;&gt;&lt;b&gt;\"",
        "data-site=\"&lt;i&gt;north&lt;/i&gt;\"", "/srv/&lt;old&gt;.KTQ",
        "&lt;script&gt;x&lt;/script&gt;\xE2\x80\xA6", "(400 characters)",
        "/srv/&#39;quoted&#39;.KTQ", "SUM &lt;mismatch&gt;",
        "<time id=\"made-at\">2026-01-01T00:00:00Z</time>", "Records per day"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.find("data-key=\"locale12\""), std::string::npos);
  for (const char* raw : {"<b>", "<i>", "<old>", "<script", "<mismatch>"})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  // A range counted by month says so, and its bars carry data-month.
  data.by_month = true;
  data.per_day = {{"2024-01", 3, 1}, {"2024-02", 0, 0}};
  page = ktq::render_report_page(data, {"/srv/fleet.db", "2026-01-01T00:00:00Z", "3.2.0"});
  for (const char* part :
       {"Records per month", "each bar is a month", "data-month=\"2024-02\" data-count=\"0\""}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.find("data-day="), std::string::npos);
}

}  // namespace
