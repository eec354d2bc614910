// The page of `ktq report` in a real browser: Debian's headless chromium
// reads it from disk; the numbers in its DOM are the database's own counts,
// its screenshot shows a page, and hostile record text stays text.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "headless_browser.h"
#include "ktq_runner.h"
#include "png_pixels.h"
#include "report_fleet.h"

namespace {

namespace fs = std::filesystem;
using ktq_test::DomElement;
using ktq_test::KtqTest;
using ktq_test::Outcome;
using ktq_test::sql_rows;

// An attribute value as the DOM serializer escapes it, read back.
std::string unescaped(std::string value) {
  const std::pair<std::string, std::string> references[] = {
      {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [reference, text] : references) {
    for (size_t at = value.find(reference); at != std::string::npos;
         at = value.find(reference, at + text.size()))
      value.replace(at, reference.size(), text);
  }
  return value;
}

const std::string* attribute(const DomElement& element, const std::string& name) {
  for (const auto& [key, value] : element.attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

// For each section of the page, what its elements carry: the value of
// `key` (read back) and their data-count, "key|count" in page order.
std::map<std::string, std::vector<std::string>> counts_by_section(
    const std::vector<DomElement>& elements) {
  std::map<std::string, std::vector<std::string>> sections;
  std::string current;
  for (const DomElement& element : elements) {
    const std::string* id = attribute(element, "id");
    if (element.tag == "section" && id != nullptr) current = *id;
    const std::string* count = attribute(element, "data-count");
    if (count == nullptr) continue;
    for (const char* key : {"data-day", "data-key", "data-site", "data-others"}) {
      if (const std::string* value = attribute(element, key))
        sections[current].push_back(unescaped(*value) + "|" + *count);
    }
  }
  return sections;
}

// The elements of section `id` that carry the first of `names`, each as the
// values of `names` (read back) joined by '|', in page order.
std::vector<std::string> section_rows(const std::vector<DomElement>& elements,
                                      const std::string& id,
                                      const std::vector<std::string>& names) {
  std::vector<std::string> rows;
  std::string current;
  for (const DomElement& element : elements) {
    const std::string* section = attribute(element, "id");
    if (element.tag == "section" && section != nullptr) current = *section;
    if (current != id || attribute(element, names.front()) == nullptr) continue;
    std::string row;
    for (const std::string& name : names) {
      const std::string* value = attribute(element, name);
      row += (row.empty() ? "" : "|") + (value != nullptr ? unescaped(*value) : "(none)");
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The text of the element with this id, up to its first tag.
std::string text_of_id(const std::string& dom, const std::string& id) {
  size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "(no #" + id + ")";
  size_t start = dom.find('>', at) + 1;
  return dom.substr(start, dom.find('<', start) - start);
}

class ReportBrowserTest : public KtqTest {
 protected:
  void SetUp() override {
    KtqTest::SetUp();
    db_ = root_ / "fleet.db";
    page_ = root_ / "fleet.html";
    ktq_test::write_fleet(root_ / "records");
    Outcome collected = run_ktq({"collect", "-q", db_.string(), (root_ / "records").string()});
    ASSERT_EQ(collected.status, 0) << collected.err;
    ktq_test::add_sites(db_);
    Outcome report = run_ktq({"report", db_.string(), "-o", page_.string()});
    ASSERT_EQ(report.status, 0) << report.err;
  }

  fs::path db_, page_;
};

TEST_F(ReportBrowserTest, TheDomHoldsTheDatabasesCounts) {
  ktq_test::BrowserRun run = ktq_test::run_chromium(page_, root_, {"--dump-dom"});
  ASSERT_TRUE(run.finished) << run.log;
  const std::string& dom = run.out;
  ASSERT_NE(dom.find("</html>"), std::string::npos) << dom.substr(0, 2000);

  auto one = [&](const std::string& sql) { return sql_rows(db_, sql).at(0); };
  EXPECT_EQ(text_of_id(dom, "records-total"), one("SELECT count(*) FROM records"));
  EXPECT_EQ(text_of_id(dom, "records-ok"), one("SELECT count(*) FROM records WHERE ok = 1"));
  EXPECT_EQ(text_of_id(dom, "records-damaged"), one("SELECT count(*) FROM records WHERE ok = 0"));
  EXPECT_EQ(text_of_id(dom, "findings-total"), one("SELECT count(*) FROM findings"));
  EXPECT_EQ(text_of_id(dom, "sites-total"),
            one("SELECT count(DISTINCT ifnull(site, '')) FROM records"));

  std::map<std::string, std::vector<std::string>> sections =
      counts_by_section(ktq_test::dom_elements(dom));
  // Every day from the first to the last has a bar; those without records
  // count 0.
  std::vector<std::string> days =
      sql_rows(db_, "SELECT substr(mtime, 1, 10), count(*) FROM records GROUP BY 1 ORDER BY 1");
  ASSERT_FALSE(days.empty());
  std::vector<std::string> expected_days;
  std::set<std::string> with_records(days.begin(), days.end());
  for (const std::string& row : sql_rows(
           db_,
           "WITH RECURSIVE d(day) AS (SELECT min(substr(mtime, 1, 10)) FROM records UNION ALL "
           "SELECT date(day, '+1 day') FROM d WHERE day < (SELECT max(substr(mtime, 1, 10)) FROM "
           "records)) SELECT day || '|' || (SELECT count(*) FROM records WHERE substr(mtime, 1, "
           "10) "
           "= day) FROM d")) {
    expected_days.push_back(row);
  }
  EXPECT_GT(expected_days.size(), days.size()) << "the fleet has no day without records";
  EXPECT_EQ(sections["per-day"], expected_days);

  EXPECT_EQ(sorted(sections["per-os"]),
            sorted(sql_rows(
                db_,
                "SELECT os_major || '.' || os_minor || '.' || os_build || ' ' || "
                "architecture_name, count(*) FROM records WHERE os_major IS NOT NULL GROUP BY "
                "1 UNION ALL SELECT '', count(*) FROM records WHERE os_major IS NULL HAVING "
                "count(*) > 0 ORDER BY 1")));
  EXPECT_EQ(
      sorted(sections["per-locale"]),
      sorted(sql_rows(db_,
                      "SELECT ifnull(lcid || ifnull(' ' || locale_name, ''), ''), count(*) FROM "
                      "records GROUP BY 1 ORDER BY 1")));
  EXPECT_EQ(sorted(sections["per-cipher"]),
            sorted(sql_rows(
                db_, "SELECT ifnull(cipher, ''), count(*) FROM records GROUP BY 1 ORDER BY 1")));
  EXPECT_EQ(sorted(sections["per-code"]),
            sorted(sql_rows(
                db_, "SELECT code, count(DISTINCT path) FROM findings GROUP BY code ORDER BY 1")));
  EXPECT_EQ(sorted(sections["sites"]),
            sorted(sql_rows(
                db_, "SELECT ifnull(site, ''), count(*) FROM records GROUP BY 1 ORDER BY 1")));
  EXPECT_GE(sections["per-code"].size(), 2u) << "the fleet has findings of one code only";
}

// The file name, survey text and site name are HTML and an attribute
// breaker: in the DOM they are text and an attribute's value, no element or
// event handler of theirs exists, and the page's own title stands.
TEST_F(ReportBrowserTest, HostileRecordTextStaysText) {
  ktq_test::BrowserRun run = ktq_test::run_chromium(page_, root_, {"--dump-dom"});
  ASSERT_TRUE(run.finished) << run.log;
  const std::string& dom = run.out;
  std::vector<DomElement> elements = ktq_test::dom_elements(dom);
  ASSERT_GT(elements.size(), 50u);
  bool site_found = false;
  for (const DomElement& element : elements) {
    EXPECT_NE(element.tag, "script");
    EXPECT_NE(element.tag, "img");
    for (const auto& [name, value] : element.attributes) {
      EXPECT_NE(name.rfind("on", 0), 0u) << element.tag << " has " << name << "=" << value;
      if (name == "data-site" && unescaped(value) == ktq_test::kHostileSite) site_found = true;
    }
  }
  EXPECT_TRUE(site_found) << "no data-site holds the hostile site's name whole";
  for (const char* shown : {"&lt;img src=x onerror=alert(1)&gt;.KTQ",
                            "&lt;script&gt;document.title='pwned'&lt;/script&gt;&lt;img src=x "
                            "onerror=alert(2)&gt; &amp; more",
                            "north\" onmouseover=\"alert(3)"}) {
    EXPECT_NE(dom.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(dom.find("<title>pwned"), std::string::npos);
  EXPECT_NE(dom.find("<title>ktq report: "), std::string::npos);
}

// Long unbroken texts (IDs, paths, sites, messages) wrap: laid out in a
// window 1100 pixels wide, no element of the page reaches past its right
// edge. The page runs no script, so a copy of it measures itself.
TEST_F(ReportBrowserTest, LongTextsWrapInsideTheWindow) {
  ktq_test::add_long_texts(db_, 1 << 14);
  fs::path measured = root_ / "measured.html";
  Outcome report = run_ktq({"report", db_.string(), "-o", measured.string()});
  ASSERT_EQ(report.status, 0) << report.err;
  std::string page = ktq_test::read_file(measured);
  size_t policy = page.find("<meta http-equiv=\"Content-Security-Policy\"");
  ASSERT_NE(policy, std::string::npos);
  page.erase(policy, page.find('>', policy) + 1 - policy);
  const char* measure = R"(<script>
var wide = [];
var limit = document.documentElement.clientWidth;
document.querySelectorAll("body *").forEach(function (element) {
  var right = element.getBoundingClientRect().right;
  if (right > limit + 1) wide.push(element.tagName + "@" + Math.round(right));
});
document.body.setAttribute("data-too-wide", wide.length + " of " + limit + ": " + wide.slice(0, 8).join(" "));
</script>)";
  page.insert(page.rfind("</body>"), measure);
  ktq_test::write_file(measured, page);
  ktq_test::BrowserRun run =
      ktq_test::run_chromium(measured, root_, {"--window-size=1100,1600", "--dump-dom"});
  ASSERT_TRUE(run.finished) << run.log;
  size_t said = run.out.find("data-too-wide=\"");
  ASSERT_NE(said, std::string::npos) << "the measuring script did not run";
  std::string verdict = run.out.substr(said + 15, run.out.find('"', said + 15) - said - 15);
  EXPECT_EQ(verdict.substr(0, verdict.find(' ')), "0") << verdict;
}

// A page was drawn: a dark header, light cards and bars of several colours
// on white, not one colour or a few stray pixels.
TEST_F(ReportBrowserTest, TheScreenshotShowsAPage) {
  fs::path png = root_ / "fleet.png";
  ktq_test::BrowserRun run = ktq_test::run_chromium(
      page_, root_, {"--window-size=1100,1600", "--screenshot=" + png.string()});
  ASSERT_TRUE(run.finished) << run.log;
  ktq_test::Pixels pixels;
  std::string error;
  ASSERT_TRUE(ktq_test::decode_png(ktq_test::read_file(png), pixels, error)) << error;
  EXPECT_EQ(pixels.width, 1100u);
  EXPECT_EQ(pixels.height, 1600u);
  // Colours to 4 bits a channel, so that anti-aliasing does not count.
  std::map<uint32_t, size_t> colours;
  for (uint32_t rgb : pixels.rgb) ++colours[(rgb >> 4 & 0x0F0F0F)];
  size_t plentiful = 0, most = 0;
  for (const auto& [colour, count] : colours) {
    most = std::max(most, count);
    if (count * 1000 >= pixels.rgb.size()) ++plentiful;
  }
  EXPECT_GE(plentiful, 6u) << colours.size() << " colours in all";
  EXPECT_LE(most * 100, pixels.rgb.size() * 90) << "one colour covers over 90% of the page";
}

// Ten thousand machine folders collected as sites, the n-th with (n % 3) + 1
// records whose newest is n days and a half old.
class MachineShareBrowserTest : public KtqTest {
 protected:
  void SetUp() override {
    KtqTest::SetUp();
    db_ = root_ / "machines.db";
    page_ = root_ / "machines.html";
    ktq_test::write_machine_share(root_ / "share", 10'000, time(nullptr));
    Outcome collected =
        run_ktq({"collect", "-q", "--site-from-folder", db_.string(), (root_ / "share").string()});
    ASSERT_EQ(collected.status, 0) << collected.err;
    Outcome report = run_ktq({"report", db_.string(), "-o", page_.string()});
    ASSERT_EQ(report.status, 0) << report.err;
  }

  fs::path db_, page_;
};

// The per-site table lists the busiest 50 sites and one row "N others" whose
// N and record count make up, with the 50, the database's sites and records;
// the quiet table lists exactly the sites whose newest record is older than
// 30 days before the page was made, newest first.
TEST_F(MachineShareBrowserTest, TheBusiestOthersAndQuietSitesAreTheDatabases) {
  ktq_test::BrowserRun run = ktq_test::run_chromium(page_, root_, {"--dump-dom"});
  ASSERT_TRUE(run.finished) << run.log;
  const std::string& dom = run.out;
  std::vector<DomElement> elements = ktq_test::dom_elements(dom);
  auto one = [&](const std::string& sql) { return std::stoll(sql_rows(db_, sql).at(0)); };
  const long long sites = one("SELECT count(DISTINCT site) FROM records");
  const long long records = one("SELECT count(*) FROM records");
  ASSERT_EQ(sites, 10'000);
  EXPECT_EQ(text_of_id(dom, "sites-total"), std::to_string(sites));
  EXPECT_EQ(text_of_id(dom, "records-total"), std::to_string(records));

  std::vector<std::string> busiest = section_rows(elements, "sites", {"data-site", "data-count"});
  EXPECT_EQ(busiest, sql_rows(db_,
                              "SELECT site, count(*) FROM records GROUP BY site "
                              "ORDER BY count(*) DESC, site LIMIT 50"));
  long long shown_records = 0;
  for (const std::string& row : busiest) shown_records += std::stoll(row.substr(row.find('|') + 1));
  std::vector<std::string> others = section_rows(elements, "sites", {"data-others", "data-count"});
  ASSERT_EQ(others.size(), 1u);
  const long long other_sites = std::stoll(others[0]);
  const long long other_records = std::stoll(others[0].substr(others[0].find('|') + 1));
  EXPECT_EQ(static_cast<long long>(busiest.size()) + other_sites, sites);
  EXPECT_EQ(shown_records + other_records, records);
  EXPECT_NE(dom.find(">" + std::to_string(other_sites) + " others<"), std::string::npos);

  // The cutoff is the page's own time less 30 days.
  struct tm fields = {};
  std::string made = text_of_id(dom, "made-at");
  ASSERT_NE(strptime(made.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields), nullptr) << made;
  time_t cut = timegm(&fields) - 30 * 86400;
  struct tm cut_fields = {};
  gmtime_r(&cut, &cut_fields);
  char cutoff[32];
  ASSERT_GT(strftime(cutoff, sizeof cutoff, "%Y-%m-%dT%H:%M:%SZ", &cut_fields), 0u);
  std::vector<std::string> quiet =
      section_rows(elements, "quiet", {"data-site", "data-newest", "data-count"});
  EXPECT_EQ(quiet, sql_rows(db_,
                            "SELECT site, max(mtime), count(*) FROM records GROUP BY site "
                            "HAVING max(mtime) < '" +
                                std::string(cutoff) + "' ORDER BY max(mtime) DESC"));
  // Machines 30 and older are quiet, 29 (newest 29 and a half days old) is not.
  ASSERT_FALSE(quiet.empty());
  EXPECT_EQ(quiet.size(), 9'970u);
  EXPECT_EQ(quiet.front().substr(0, quiet.front().find('|')), "PC-00030");
}

}  // namespace
