// `ktq report` run as a subprocess on databases that collect made: the page
// it writes, its filters and sites, what it refuses, and how it fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "ktq_runner.h"
#include "record_builder.h"
#include "report_fleet.h"

namespace {

namespace fs = std::filesystem;
using ktq_test::KtqTest;
using ktq_test::Outcome;
using ktq_test::read_file;
using ktq_test::sql_rows;
using ktq_test::write_file;

std::string total(const std::string& page, const std::string& id) {
  std::smatch found;
  if (!std::regex_search(page, found, std::regex("id=\"" + id + "\">([0-9]+)<")))
    return "(no #" + id + ")";
  return found[1];
}

std::string this_host() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// What is left beside the page: nothing but the files the test made.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ReportTest : public KtqTest {
 protected:
  void SetUp() override {
    KtqTest::SetUp();
    db_ = root_ / "fleet.db";
    ktq_test::write_fleet(root_ / "records");
    Outcome collected = run_ktq({"collect", "-q", db_.string(), (root_ / "records").string()});
    ASSERT_EQ(collected.status, 0) << collected.err;
    fs::create_directory(root_ / "out");
  }

  Outcome report(std::vector<std::string> args) {
    args.insert(args.begin(), {"report", db_.string()});
    return run_ktq(args);
  }

  fs::path db_;
};

TEST_F(ReportTest, WritesOnePageToAFileOrStandardOutput) {
  fs::path page = root_ / "out/fleet.html";
  Outcome to_file = report({"-o", page.string()});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, page.string() + "\n");
  EXPECT_EQ(to_file.err, "");
  EXPECT_EQ(names_in(root_ / "out"), std::vector<std::string>{"fleet.html"});
  std::string html = read_file(page);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("</html>\n"), std::string::npos);
  EXPECT_EQ(total(html, "records-total"), sql_rows(db_, "SELECT count(*) FROM records")[0]);
  EXPECT_NE(html.find(db_.string()), std::string::npos) << "the page does not name its database";
  EXPECT_TRUE(std::regex_search(html, std::regex("<time id=\"made-at\">20[0-9]{2}-[0-9]{2}-[0-9]{2}"
                                                 "T[0-9]{2}:[0-9]{2}:[0-9]{2}Z</time>")));
  // The page's mode is a new file's under the umask, not mkstemp's 0600.
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::others_read, fs::perms::others_read);

  // A database named relative to the working folder is named absolute.
  fs::path here = fs::current_path();
  fs::current_path(root_ / "out");
  Outcome relative = run_ktq({"report", "../fleet.db", "-o", "-"});
  fs::current_path(here);
  EXPECT_EQ(relative.status, 0) << relative.err;
  EXPECT_NE(relative.out.find(">" + db_.string() + "</span>"), std::string::npos);

  Outcome to_stdout = report({"-o", "-"});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  std::regex made_at("<time id=\"made-at\">[^<]*</time>");
  EXPECT_EQ(std::regex_replace(to_stdout.out, made_at, ""), std::regex_replace(html, made_at, ""));
}

// Whatever length the database's texts have, the page shows a bounded part
// of each, marked as cut, and says how long an ID was.
TEST_F(ReportTest, ThePageIsBoundedWhateverTheTextsHold) {
  ktq_test::add_sites(db_);
  Outcome before = report({"-o", "-"});
  ASSERT_EQ(before.status, 0) << before.err;
  constexpr size_t kLength = 1 << 18;
  ktq_test::add_long_texts(db_, kLength);
  Outcome run = report({"-o", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Every text is cut to at most 1,024 characters (a path; 160 for others):
  // less than one of them whole.
  EXPECT_LT(run.out.size(), before.out.size() + kLength) << "the page is not bounded";
  for (char letter : {'I', 'P', 'S', 'M', 'C', 'L', 'A', 'X'}) {
    EXPECT_EQ(run.out.find(std::string(1025, letter)), std::string::npos) << letter << " whole";
    EXPECT_NE(run.out.find(std::string(100, letter)), std::string::npos) << letter << " not shown";
  }
  EXPECT_NE(run.out.find(std::string(160, 'I') + "\xE2\x80\xA6</code> (" + std::to_string(kLength) +
                         " characters)"),
            std::string::npos);
  EXPECT_EQ(total(run.out, "records-total"), total(before.out, "records-total"));
  EXPECT_EQ(total(run.out, "sites-total"), total(before.out, "sites-total"));
}

// Nothing on the page is fetched or run: no script, no link, no URL. (The
// fleet's hostile texts hold "src=x", escaped, as text.)
TEST_F(ReportTest, ThePageIsSelfContained) {
  Outcome run = report({"-o", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* outside : {"<script", "<link", "<img", "<iframe", "<object", "src=\"", "href=\"",
                              "url(", "@import", "http:", "https:", "//fonts"}) {
    EXPECT_EQ(run.out.find(outside), std::string::npos) << outside;
  }
  EXPECT_NE(run.out.find("<svg"), std::string::npos);
  EXPECT_NE(run.out.find("default-src 'none'"), std::string::npos);
}

// --since and --until bound the files' modification times, both included;
// the totals are those SQL counts over the same window.
TEST_F(ReportTest, SinceAndUntilPickTheRecordsCounted) {
  struct Case {
    std::vector<std::string> args;
    const char* where;  // the same window in SQL
  };
  const Case cases[] = {
      {{}, "1"},
      {{"--since", "2025-03-02"}, "mtime >= '2025-03-02T00:00:00Z'"},
      {{"--until", "2025-03-02"}, "mtime <= '2025-03-02T00:00:00Z'"},
      {{"--since", "2025-03-01T02:00:00Z", "--until", "2025-03-05T00:00:10Z"},
       "mtime BETWEEN '2025-03-01T02:00:00Z' AND '2025-03-05T00:00:10Z'"},
      {{"--since", "2025-03-05T23:59:59Z"}, "mtime >= '2025-03-05T23:59:59Z'"},
      {{"--since", "2030-01-01"}, "0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "-"});
    Outcome run = report(args);
    ASSERT_EQ(run.status, 0) << c.where << ": " << run.err;
    std::string where = std::string(" WHERE ") + c.where;
    EXPECT_EQ(total(run.out, "records-total"),
              sql_rows(db_, "SELECT count(*) FROM records" + where)[0])
        << c.where;
    EXPECT_EQ(total(run.out, "records-damaged"),
              sql_rows(db_, "SELECT count(*) FROM records" + where + " AND ok = 0")[0])
        << c.where;
    EXPECT_EQ(total(run.out, "findings-total"),
              sql_rows(db_, "SELECT count(*) FROM findings f JOIN records USING (path)" + where)[0])
        << c.where;
  }
  // The window the page says it shows.
  Outcome bounded = report({"--since", "2025-03-02", "--until", "2025-03-03", "-o", "-"});
  EXPECT_NE(bounded.out.find("from 2025-03-02T00:00:00Z to 2025-03-03T00:00:00Z"),
            std::string::npos);
  for (const char* bad : {"yesterday", "2025-13-01", "2025-03-02T10:00:00"}) {
    Outcome refused = report({"--since", bad, "-o", "-"});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_EQ(refused.out, "") << bad;
    EXPECT_NE(refused.err.find("see ktq report --help"), std::string::npos) << refused.err;
  }
}

// The count of each code in the per-code chart, "code|count" as sql_rows
// gives rows.
std::vector<std::string> code_counts(const std::string& page) {
  size_t from = page.find("id=\"per-code\""), to = page.find("</section>", from);
  std::vector<std::string> counts;
  if (from == std::string::npos || to == std::string::npos) return counts;
  const std::string chart = page.substr(from, to - from);
  const std::regex code("data-key=\"([^\"]*)\" data-count=\"([0-9]+)\"");
  for (std::sregex_iterator at(chart.begin(), chart.end(), code), end; at != end; ++at)
    counts.push_back((*at)[1].str() + "|" + (*at)[2].str());
  std::sort(counts.begin(), counts.end());
  return counts;
}

// A record with several findings of one code counts once for that code,
// whether the report filters the records or not, and each finding counts
// in the total; in a database of sites and in one without.
TEST_F(ReportTest, ACodeCountsEachRecordOnce) {
  ktq_test::add_sites(db_);
  fs::path siteless = root_ / "siteless.db";
  fs::copy_file(db_, siteless);
  ktq_test::remove_sites(siteless);
  for (const fs::path& database : {db_, siteless}) {
    const bool sites = database == db_;
    ktq_test::sql_execute(database,
                          std::string("INSERT INTO findings (") + (sites ? "site, " : "") +
                              "path, seq, code, message) SELECT " + (sites ? "site, " : "") +
                              "path, seq + 100, code, 'again' FROM findings");
    struct Case {
      std::vector<std::string> args;
      std::string where;  // the same records in SQL
    };
    const Case cases[] = {
        {{}, "1"},
        {{"--since", "2025-03-02"}, "r.mtime >= '2025-03-02T00:00:00Z'"},
        {{"--until", "2025-03-04"}, "r.mtime <= '2025-03-04T00:00:00Z'"},
        {{"--site", sites ? "berlin" : this_host()}, sites ? "r.site = 'berlin'" : "1"},
    };
    const std::string joined = std::string(" FROM findings f JOIN records r ON ") +
                               (sites ? "f.site = r.site AND " : "") + "f.path = r.path WHERE ";
    for (const Case& c : cases) {
      std::vector<std::string> args = {"report", database.string()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"-o", "-"});
      Outcome run = run_ktq(args);
      ASSERT_EQ(run.status, 0) << c.where << ": " << run.err;
      std::vector<std::string> expected =
          sql_rows(database, "SELECT f.code, count(DISTINCT " +
                                 std::string(sites ? "r.site || '/' || " : "") + "r.path)" +
                                 joined + c.where + " GROUP BY f.code ORDER BY f.code");
      EXPECT_FALSE(expected.empty()) << c.where;
      EXPECT_EQ(code_counts(run.out), expected) << database << ": " << c.where;
      EXPECT_EQ(total(run.out, "findings-total"),
                sql_rows(database, "SELECT count(*)" + joined + c.where)[0])
          << database << ": " << c.where;
    }
  }
}

// Without a site column (a database of an earlier collect) the database is
// one site, this machine's; with one the page groups and filters by it.
TEST_F(ReportTest, SitesComeFromTheSiteColumnWhenThereIsOne) {
  const std::string host = this_host();
  fs::path siteless = root_ / "siteless.db";
  fs::copy_file(db_, siteless);
  ktq_test::remove_sites(siteless);
  auto report_siteless = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"report", siteless.string()});
    return run_ktq(args);
  };
  Outcome whole = report_siteless({"-o", "-"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(total(whole.out, "sites-total"), "1");
  EXPECT_NE(whole.out.find("data-site=\"" + host + "\""), std::string::npos);
  EXPECT_NE(whole.out.find("this machine's host name"), std::string::npos);
  Outcome named = report_siteless({"--site", host, "-o", "-"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(total(named.out, "records-total"), total(whole.out, "records-total"));
  Outcome other = report_siteless({"--site", "berlin", "-o", "-"});
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(other.out, "");
  EXPECT_NE(other.err.find("\"berlin\""), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("\"" + host + "\""), std::string::npos) << other.err;

  ktq_test::add_sites(db_);
  Outcome sites = report({"-o", "-"});
  ASSERT_EQ(sites.status, 0) << sites.err;
  EXPECT_EQ(total(sites.out, "sites-total"),
            sql_rows(db_, "SELECT count(DISTINCT ifnull(site, '')) FROM records")[0]);
  EXPECT_EQ(sites.out.find("this machine's host name"), std::string::npos);
  struct Case {
    std::vector<std::string> sites;
    const char* where;
  };
  const Case cases[] = {
      {{"berlin"}, "site = 'berlin'"},
      {{"paris", "berlin"}, "site IN ('paris', 'berlin')"},
      {{""}, "site = ''"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& site : c.sites) args.insert(args.end(), {"--site", site});
    args.insert(args.end(), {"-o", "-"});
    Outcome run = report(args);
    ASSERT_EQ(run.status, 0) << c.where << ": " << run.err;
    EXPECT_EQ(total(run.out, "records-total"),
              sql_rows(db_, std::string("SELECT count(*) FROM records WHERE ") + c.where)[0])
        << c.where;
    EXPECT_EQ(total(run.out, "sites-total"), std::to_string(c.sites.size())) << c.where;
  }
  Outcome unknown = report({"--site", "berlin", "--site", "rome", "-o", "-"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("\"rome\""), std::string::npos) << unknown.err;
  EXPECT_EQ(unknown.err.find("\"berlin\":"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("\"paris\""), std::string::npos) << unknown.err;
}

// What is not a database collect made, or is a store this ktq cannot read,
// is refused with exit 3, and no password it was given is shown.
TEST_F(ReportTest, RefusesWhatItCannotRead) {
  fs::path missing = root_ / "missing.db", other = root_ / "other.db", newer = root_ / "newer.db";
  ktq_test::sql_execute(other, "CREATE TABLE t (x); PRAGMA application_id = 7");
  fs::copy_file(db_, newer);
  ktq_test::sql_execute(newer, "PRAGMA user_version = 5");
  write_file(root_ / "text.db", "not a database at all, but long enough to look like a file");
  struct Case {
    std::string database;
    const char* said;
  };
  const Case cases[] = {
      {missing.string(), "unable to open database file"},
      {other.string(), "belongs to another program"},
      {newer.string(), "schema version 5, newer than the 4 this ktq reads: use a newer ktq"},
      {(root_ / "text.db").string(), "file is not a database"},
      {"postgresql://fleet:s3cret@db.example:5432/fleet?sslmode=require", "holds a password"},
      {"postgres://fleet:s3cret@db.example/fleet", "holds a password"},
      {"host=db.example dbname=fleet password=s3cret", "holds a password"},
  };
  for (const Case& c : cases) {
    Outcome run = run_ktq({"report", c.database, "-o", (root_ / "out/page.html").string()});
    EXPECT_EQ(run.status, 3) << c.database;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.database << ": " << run.err;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
    EXPECT_TRUE(names_in(root_ / "out").empty()) << c.database;
  }
  EXPECT_FALSE(fs::exists(missing)) << "report made the database it was to read";
}

// A page that cannot be written is exit 3; what is left is no part of it,
// and an earlier page stays whole.
TEST_F(ReportTest, AFailedWriteLeavesNoHalfPage) {
  Outcome full = run_ktq_writing_to({"report", db_.string(), "-o", "-"}, "/dev/full");
  EXPECT_EQ(full.status, 3);
  EXPECT_NE(full.err.find("cannot write to standard output: No space left on device"),
            std::string::npos)
      << full.err;

  fs::path out = root_ / "out";
  struct Case {
    fs::path target;
    const char* said;
  };
  fs::create_directory(out / "a folder");
  write_file(out / "a folder/inside", "x");
  const Case cases[] = {
      {out / "no such folder/page.html", "No such file or directory"},
      {out / "a folder", "Is a directory"},
  };
  for (const Case& c : cases) {
    Outcome run = run_ktq({"report", db_.string(), "-o", c.target.string()});
    EXPECT_EQ(run.status, 3) << c.target;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(names_in(out), std::vector<std::string>{"a folder"}) << c.target;
  }

  fs::path page = out / "page.html";
  write_file(page, "the page of yesterday");
  Outcome refused = run_ktq({"report", (root_ / "missing.db").string(), "-o", page.string()});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(read_file(page), "the page of yesterday");
  Outcome replaced = run_ktq({"report", db_.string(), "-o", page.string()});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(read_file(page).rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"a folder", "page.html"}));
}

// -o takes what a shell's ">" would write to, but whole or not at all: a
// regular file is replaced with its mode kept, through a link that stays; a
// FIFO or /dev/null is written into and stays what it was; a socket, a
// device that is no terminal and a link to nothing are refused and left as
// they were. The page's path is printed.
TEST_F(ReportTest, OutputGoesOnlyWhereAShellWouldWriteIt) {
  fs::path out = root_ / "out";
  fs::path private_page = out / "private.html", real = out / "real.html", link = out / "link.html";
  write_file(private_page, "old");
  fs::permissions(private_page, fs::perms::owner_read | fs::perms::owner_write);
  write_file(real, "old");
  fs::create_symlink(real, link);
  fs::create_symlink(out / "nowhere.html", out / "dangling.html");
  fs::path fifo = out / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  fs::path socket_path = out / "socket";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Device nodes of the test's own (only root may make them): the null
  // device, and the zero device, which is no terminal.
  bool devices = geteuid() == 0 &&
                 mknod((out / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                 mknod((out / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;

  struct Case {
    fs::path target;
    int status;
    std::string said;  // the line on stdout, or a part of the one on stderr
  };
  std::vector<Case> cases = {
      {private_page, 0, private_page.string() + "\n"},
      {link, 0, real.string() + "\n"},
      {out / "dangling.html", 3,
       "cannot write the report " + (out / "dangling.html").string() +
           ": it is a symbolic link to nothing"},
      {socket_path, 3, "it is not a regular file, FIFO or terminal"},
  };
  if (devices) {
    cases.push_back({out / "null", 0, (out / "null").string() + "\n"});
    cases.push_back({out / "zero", 3, "it is a device, not a regular file, FIFO or terminal"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    struct stat before {};
    ASSERT_EQ(lstat(c.target.c_str(), &before), 0);
    Outcome run = report({"-o", c.target.string()});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.said), std::string::npos)
        << run.out << run.err;
    struct stat after {};
    ASSERT_EQ(lstat(c.target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "its type or mode changed";
  }
  close(listener);
  EXPECT_EQ(read_file(private_page).rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(read_file(real).rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_FALSE(fs::exists(out / "nowhere.html"));

  // The test holds the FIFO open for writing too, so that its reader never
  // waits for a writer that does not come, and sees the end once both close.
  int held = open(fifo.c_str(), O_RDWR);
  int read_end = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_GE(read_end, 0);
  std::string through_fifo;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t got; (got = read(read_end, buffer, sizeof buffer)) > 0;)
      through_fifo.append(buffer, static_cast<size_t>(got));
  });
  Outcome fed = report({"-o", fifo.string()});
  close(held);
  reader.join();
  close(read_end);
  EXPECT_EQ(fed.status, 0) << fed.err;
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(through_fifo.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(through_fifo.find("</html>\n"), std::string::npos);
  std::vector<std::string> left = names_in(out);
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& name) {
    return name[0] == '.';
  })) << "a temporary file was left";
}

// -o is required, and may not name the database, by any of its names.
TEST_F(ReportTest, OutputIsRequiredAndIsNeverTheDatabase) {
  Outcome run = report({});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--output"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("see ktq report --help"), std::string::npos) << run.err;

  std::string before = read_file(db_);
  fs::create_symlink(db_, root_ / "link.db");
  for (const fs::path& target : {db_, root_ / "link.db", root_ / "out/../fleet.db"}) {
    Outcome refused = report({"-o", target.string()});
    EXPECT_EQ(refused.status, 2) << target;
    EXPECT_NE(refused.err.find("is the database itself"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(read_file(db_), before);
  EXPECT_EQ(sql_rows(db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace

namespace {

// The rows of the page's table in section `id` that carry `attribute`,
// each as its data- values joined by '|'.
std::vector<std::string> table_rows(const std::string& page, const std::string& id,
                                    const std::string& pattern) {
  size_t begin = page.find("<section id=\"" + id + "\">");
  size_t end = page.find("</section>", begin);
  if (begin == std::string::npos || end == std::string::npos) return {"(no #" + id + ")"};
  std::string section = page.substr(begin, end - begin);
  std::vector<std::string> rows;
  std::regex row(pattern);
  for (auto it = std::sregex_iterator(section.begin(), section.end(), row);
       it != std::sregex_iterator(); ++it) {
    std::string joined;
    for (size_t n = 1; n < it->size(); ++n) joined += (n > 1 ? "|" : "") + (*it)[n].str();
    rows.push_back(joined);
  }
  return rows;
}

}  // namespace

// Sixty machines, the n-th with (n % 3) + 1 records whose newest is n days
// and a half old: the quiet table lists those older than --quiet-after, as
// the database counts them, and the per-site table the busiest fifty and one
// row for the rest.
TEST_F(KtqTest, ReportListsQuietSitesAndSumsAllButTheBusiest) {
  fs::path share = root_ / "share", db = root_ / "machines.db";
  ktq_test::write_machine_share(share, 60, time(nullptr));
  Outcome collected = run_ktq({"collect", "-q", "--site-from-folder", db.string(), share.string()});
  ASSERT_EQ(collected.status, 0) << collected.err;

  struct Case {
    std::vector<std::string> args;
    int quiet;  // sites expected quiet
  } cases[] = {{{}, 30}, {{"--quiet-after", "7"}, 53}, {{"--quiet-after", "365"}, 0}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"report", db.string(), "-o", "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome page = run_ktq(args);
    ASSERT_EQ(page.status, 0) << page.err;
    // The cutoff is the page's own time less the days; the note names the
    // days only, so that two pages of one database differ only in that time.
    std::smatch made;
    ASSERT_TRUE(std::regex_search(page.out, made, std::regex(R"(id="made-at">(\S+Z)<)")));
    struct tm fields = {};
    ASSERT_NE(strptime(made[1].str().c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields), nullptr);
    int days = c.args.empty() ? 30 : std::stoi(c.args[1]);
    time_t cut = timegm(&fields) - static_cast<time_t>(days) * 86400;
    struct tm cut_fields = {};
    gmtime_r(&cut, &cut_fields);
    char cutoff[32];
    ASSERT_GT(strftime(cutoff, sizeof cutoff, "%Y-%m-%dT%H:%M:%SZ", &cut_fields), 0u);
    std::vector<std::string> expected = sql_rows(
        db, "SELECT site, max(mtime), count(*) FROM records GROUP BY site HAVING max(mtime) < '" +
                std::string(cutoff) + "' ORDER BY max(mtime) DESC");
    EXPECT_EQ(table_rows(page.out, "quiet",
                         "<tr data-site=\"([^\"]*)\" data-newest=\"([^\"]*)\" "
                         "data-count=\"([0-9]+)\""),
              expected);
    EXPECT_EQ(expected.size(), static_cast<size_t>(c.quiet));
  }

  Outcome page = run_ktq({"report", db.string(), "-o", "-"});
  ASSERT_EQ(page.status, 0) << page.err;
  std::vector<std::string> busiest = sql_rows(
      db, "SELECT site, count(*) FROM records GROUP BY site ORDER BY count(*) DESC, site LIMIT 50");
  std::vector<std::string> shown =
      table_rows(page.out, "sites", "<tr data-site=\"([^\"]*)\" data-count=\"([0-9]+)\"");
  EXPECT_EQ(shown, busiest);
  std::vector<std::string> others =
      table_rows(page.out, "sites", "<tr data-others=\"([0-9]+)\" data-count=\"([0-9]+)\"");
  EXPECT_EQ(others,
            std::vector<std::string>{
                "10|" + sql_rows(db,
                                 "SELECT sum(c) FROM (SELECT count(*) AS c FROM records GROUP "
                                 "BY site ORDER BY c DESC, site LIMIT -1 OFFSET 50)")[0]});
  EXPECT_EQ(total(page.out, "records-total"), "120");
}

// The oldest and newest file of each site as its row shows them.
std::vector<std::string> site_ends(const std::string& page, const std::string& site) {
  std::smatch found;
  std::regex row("<tr data-site=\"" + site +
                 "\"[^\n]*?<span class=\"path\">[^<]*/([^/<]*)</span>[^\n]*?<span "
                 "class=\"path\">[^<]*/([^/<]*)</span>");
  if (!std::regex_search(page, found, row)) return {"(no row of " + site + ")"};
  return {found[1], found[2]};
}

// A site's oldest record is the one of the earliest time, and among files of
// that time the first by path; its newest is the one of the latest time,
// among those again the first by path. Another site's files, older and newer,
// count only where the database has no sites and all of them are one.
TEST_F(KtqTest, ReportTellsTiedTimesApartByPath) {
  const time_t old_time = 1735732800, middle = old_time + 86400, new_time = middle + 86400;
  struct File {
    const char* site;
    const char* name;
    time_t mtime;
  };
  const File files[] = {
      {"tied", "b.KTQ", old_time},       {"tied", "a.KTQ", old_time},
      {"tied", "c.KTQ", middle},         {"tied", "e.KTQ", new_time},
      {"tied", "d.KTQ", new_time},       {"other", "z.KTQ", old_time - 60},
      {"other", "y.KTQ", new_time + 60},
  };
  fs::path share = root_ / "share", db = root_ / "tied.db", siteless = root_ / "siteless.db";
  const std::string record = ktq_test::build_record(ktq_test::RecordPieces{});
  for (const File& file : files) {
    fs::create_directories(share / file.site);
    fs::path path = share / file.site / file.name;
    write_file(path, record);
    struct timespec times[2] = {{file.mtime, 0}, {file.mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  Outcome collected = run_ktq({"collect", "-q", "--site-from-folder", db.string(), share.string()});
  ASSERT_EQ(collected.status, 0) << collected.err;
  fs::copy_file(db, siteless);
  ktq_test::remove_sites(siteless);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> tied;      // oldest and newest of the site tied
    std::vector<std::string> one_site;  // of all files, in the database without sites
  };
  const Case cases[] = {
      {{}, {"a.KTQ", "d.KTQ"}, {"z.KTQ", "y.KTQ"}},
      {{"--since", "2025-01-02"}, {"c.KTQ", "d.KTQ"}, {"c.KTQ", "y.KTQ"}},
      {{"--until", "2025-01-02T12:00:00Z"}, {"a.KTQ", "c.KTQ"}, {"z.KTQ", "c.KTQ"}},
      {{"--since", "2025-01-03", "--until", "2025-01-03T12:00:00Z"},
       {"d.KTQ", "d.KTQ"},
       {"d.KTQ", "d.KTQ"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"report", db.string(), "-o", "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome page = run_ktq(args);
    ASSERT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(site_ends(page.out, "tied"), c.tied) << args.back();
    args[1] = siteless.string();
    Outcome whole = run_ktq(args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(site_ends(whole.out, host), c.one_site) << args.back();
  }
}
