#include "report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "civil_time.h"
#include "terminal_text.h"

namespace ktq {
namespace {

// Bars of a category chart before the rest are summed into one.
constexpr size_t kCategoriesShown = 12;
// Characters of a label before it is cut (the whole of it is in the bar's title).
constexpr size_t kLabelShown = 30;

constexpr const char* kStyle = R"(
:root { color-scheme: light; }
body { margin: 0; font: 14px/1.45 system-ui, "DejaVu Sans", sans-serif; color: #1d2733; background: #ffffff; }
header { background: #1f2d3d; color: #f4f7fb; padding: 18px 28px; }
header h1 { margin: 0 0 4px; font-size: 22px; }
header p { margin: 2px 0; color: #c9d4e1; }
main { padding: 8px 28px 28px; max-width: 1000px; }
.totals { display: flex; flex-wrap: wrap; gap: 12px; margin: 16px 0; }
.total { background: #f1f4f8; border-radius: 6px; padding: 10px 16px; min-width: 120px; }
.total .value { display: block; font-size: 24px; font-weight: 600; }
.total.damaged .value { color: #b4541f; }
h2 { font-size: 17px; margin: 26px 0 6px; border-bottom: 1px solid #d9e0e8; padding-bottom: 4px; }
.note { color: #5b6878; font-size: 13px; margin: 2px 0 8px; }
.grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(460px, 1fr)); gap: 4px 28px; }
svg text { font: 11px system-ui, "DejaVu Sans", sans-serif; fill: #334155; }
svg .axis { stroke: #c3ccd6; stroke-width: 1; }
svg .ok { fill: #3b6fb6; }
svg .damaged { fill: #e07b39; }
.legend span { display: inline-block; width: 10px; height: 10px; margin: 0 4px 0 12px; }
table { border-collapse: collapse; width: 100%; font-size: 13px; }
th, td { text-align: left; vertical-align: top; padding: 5px 8px; border-bottom: 1px solid #e3e8ee; }
th { background: #f1f4f8; }
td.number { text-align: right; }
td time { white-space: nowrap; }
.path { font-family: "DejaVu Sans Mono", monospace; font-size: 12px; word-break: break-all; }
td, header p, code, .payload { overflow-wrap: anywhere; }
.payload { color: #44505e; }
footer { color: #5b6878; font-size: 12px; padding: 0 28px 24px; }
)";

std::string number_text(int64_t value) { return std::to_string(value); }

void append_all(std::string& out, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) out += part;
}

std::string format_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The first `limit` characters of UTF-8 text, and "…" when there were more.
std::string shortened(const std::string& text, size_t limit) {
  size_t characters = 0;
  for (size_t n = 0; n < text.size(); ++n) {
    if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) continue;
    if (characters++ == limit) return text.substr(0, n) + "\xE2\x80\xA6";
  }
  return text;
}

// A step of 1, 2, 2.5 or 5 times a power of ten, at least `rough`, whole.
int64_t nice_step(int64_t rough) {
  if (rough <= 1) return 1;
  int64_t power = 1;
  while (power * 10 <= rough) power *= 10;
  for (int64_t times_ten : {10, 20, 25, 50, 100}) {
    int64_t step = power * times_ten / 10;
    if (step * 10 == power * times_ten && step >= rough) return step;
  }
  return power * 10;
}

std::string day_chart(const ReportData& data) {
  if (data.per_day.empty()) return "<p class=\"note\">No records.</p>\n";
  constexpr double kWidth = 960, kHeight = 250, kLeft = 52, kRight = 12, kTop = 12, kBottom = 40;
  const double plot_width = kWidth - kLeft - kRight, plot_height = kHeight - kTop - kBottom;
  int64_t most = 1;
  for (const DayCount& day : data.per_day) most = std::max(most, day.records);
  int64_t step = nice_step((most + 3) / 4);
  auto top = static_cast<double>(step * 4);
  auto y_of = [&](double value) { return kTop + plot_height - value / top * plot_height; };
  std::string svg =
      "<svg viewBox=\"0 0 960 250\" width=\"960\" height=\"250\" role=\"img\" "
      "aria-label=\"records per " +
      std::string(data.by_month ? "month" : "day") + "\">\n";
  for (int k = 0; k <= 4; ++k) {
    std::string y = format_number(y_of(static_cast<double>(step * k)));
    append_all(svg, {"<line class=\"axis\" x1=\"", format_number(kLeft), "\" x2=\"",
                     format_number(kWidth - kRight), "\" y1=\"", y, "\" y2=\"", y, "\"/>"});
    svg += "<text x=\"" + format_number(kLeft - 6) + "\" y=\"" + y +
           "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + number_text(step * k) +
           "</text>\n";
  }
  const auto count = static_cast<double>(data.per_day.size());
  const double slot = plot_width / count;
  const double bar = std::min(std::max(slot * 0.8, 1.0), 48.0);
  const size_t label_every = (data.per_day.size() + 7) / 8;
  const char* unit = data.by_month ? "data-month" : "data-day";
  for (size_t n = 0; n < data.per_day.size(); ++n) {
    const DayCount& day = data.per_day[n];
    double x = kLeft + static_cast<double>(n) * slot + (slot - bar) / 2;
    double ok_top = y_of(static_cast<double>(day.records - day.damaged));
    double all_top = y_of(static_cast<double>(day.records));
    std::string label = html_escape(day.day);
    append_all(svg, {"<g ", unit, "=\"", label, "\" data-count=\"", number_text(day.records),
                     "\" data-damaged=\"", number_text(day.damaged), "\"><title>", label, ": ",
                     number_text(day.records), " records, ", number_text(day.damaged),
                     " with findings</title>"});
    svg += "<rect class=\"ok\" x=\"" + format_number(x) + "\" y=\"" + format_number(ok_top) +
           "\" width=\"" + format_number(bar) + "\" height=\"" + format_number(y_of(0) - ok_top) +
           "\"/>";
    svg += "<rect class=\"damaged\" x=\"" + format_number(x) + "\" y=\"" + format_number(all_top) +
           "\" width=\"" + format_number(bar) + "\" height=\"" + format_number(ok_top - all_top) +
           "\"/></g>\n";
    if (n % label_every == 0) {
      svg += "<text x=\"" + format_number(x + bar / 2) + "\" y=\"" +
             format_number(kHeight - kBottom + 16) + "\" text-anchor=\"middle\">" + label +
             "</text>\n";
    }
  }
  return svg + "</svg>\n";
}

std::string category_chart(const std::vector<CategoryCount>& counts, const char* color,
                           const char* unit) {
  if (counts.empty()) return "<p class=\"note\">None.</p>\n";
  size_t shown = counts.size() <= kCategoriesShown + 1 ? counts.size() : kCategoriesShown;
  int64_t others = 0;
  for (size_t n = shown; n < counts.size(); ++n) others += counts[n].count;
  size_t rows = shown + (shown < counts.size() ? 1 : 0);
  int64_t most = 1;
  for (const CategoryCount& count : counts) most = std::max(most, count.count);
  constexpr double kRow = 24, kLabel = 200, kBars = 200;
  std::string height = format_number(static_cast<double>(rows) * kRow + 6);
  std::string svg = "<svg viewBox=\"0 0 460 " + height + "\" width=\"460\" height=\"" + height +
                    "\" role=\"img\">\n";
  // `label` is text for people (terminal_safe), not yet escaped for HTML.
  auto row = [&](size_t n, const std::string& attributes, const std::string& label, int64_t value) {
    double y = static_cast<double>(n) * kRow + 4;
    double width = std::max(static_cast<double>(value) / static_cast<double>(most) * kBars, 1.0);
    std::string shown_label = html_escape(shortened(label, kLabelShown));
    std::string middle = format_number(y + kRow / 2 - 2);
    svg += "<g " + attributes + " data-count=\"" + number_text(value) + "\"><title>" +
           html_escape(label) + ": " + number_text(value) + " " + unit + "</title>";
    svg += "<text x=\"0\" y=\"" + middle + "\" dominant-baseline=\"middle\">" + shown_label +
           "</text>";
    svg += "<rect x=\"" + format_number(kLabel) + "\" y=\"" + format_number(y + 3) + "\" width=\"" +
           format_number(width) + "\" height=\"" + format_number(kRow - 8) + "\" fill=\"" + color +
           "\"/>";
    svg += "<text x=\"" + format_number(kLabel + width + 6) + "\" y=\"" + middle +
           "\" dominant-baseline=\"middle\">" + number_text(value) + "</text></g>\n";
  };
  for (size_t n = 0; n < shown; ++n) {
    row(n, "data-key=\"" + html_text(counts[n].key) + "\"", terminal_safe(counts[n].label),
        counts[n].count);
  }
  if (shown < counts.size()) {
    size_t more = counts.size() - shown;
    row(shown, "data-others=\"" + number_text(static_cast<int64_t>(more)) + "\"",
        number_text(static_cast<int64_t>(more)) + " others", others);
  }
  return svg + "</svg>\n";
}

std::string section(const char* id, const char* title, const std::string& note,
                    const std::string& body) {
  return std::string("<section id=\"") + id + "\"><h2>" + title + "</h2>" +
         (note.empty() ? "" : "<p class=\"note\">" + note + "</p>") + "\n" + body + "</section>\n";
}

std::string payload_text(const RecordBrief& record) {
  if (record.payload) {
    std::string shown = "<span class=\"payload\">\xE2\x80\x9C" + html_text(*record.payload) +
                        (record.payload_chars > kPayloadShown ? "\xE2\x80\xA6" : "") +
                        "\xE2\x80\x9D</span>";
    if (record.payload_chars > kPayloadShown)
      shown += " (" + number_text(record.payload_chars) + " characters)";
    return shown;
  }
  if (record.payload_hex_bytes > 0)
    return "survey text not UTF-8 (" + number_text(record.payload_hex_bytes) + " bytes)";
  return "no survey text";
}

std::string record_cell(const RecordBrief& record) {
  return "<td><time>" + html_text(record.mtime) + "</time><br><span class=\"path\">" +
         html_path(record.path) + "</span><br>ID " +
         (record.id ? "<code>" + html_text(*record.id) + "</code>" : std::string("none")) +
         (record.id && record.id_chars > kTextShown
              ? " (" + number_text(record.id_chars) + " characters)"
              : std::string()) +
         "<br>" + payload_text(record) + "</td>";
}

std::string site_name(const SiteRow& site) {
  return site.site.empty() ? std::string("(no site)") : html_text(site.site);
}

// The sites of most records first (by name among equals), at most
// kSitesShown of them and a row that sums the rest.
std::string sites_table(const ReportData& data) {
  if (data.sites.empty()) return "<p class=\"note\">No records.</p>\n";
  std::vector<const SiteRow*> busiest;
  for (const SiteRow& site : data.sites) busiest.push_back(&site);
  std::stable_sort(busiest.begin(), busiest.end(),
                   [](const SiteRow* a, const SiteRow* b) { return a->records > b->records; });
  std::string table =
      "<table><thead><tr><th>Site</th><th>Records</th><th>Oldest record</th><th>Newest "
      "record</th></tr></thead><tbody>\n";
  size_t shown = std::min(busiest.size(), kSitesShown);
  for (size_t n = 0; n < shown; ++n) {
    const SiteRow& site = *busiest[n];
    std::string name = html_text(site.site);
    table += "<tr data-site=\"" + name + "\" data-count=\"" + number_text(site.records) +
             "\"><td>" + (site.site.empty() ? std::string("(no site)") : name) +
             (data.has_sites ? "" : "<br><span class=\"note\">this machine's host name</span>") +
             "</td><td class=\"number\">" + number_text(site.records) + "</td>" +
             record_cell(site.oldest) + record_cell(site.newest) + "</tr>\n";
  }
  if (shown < busiest.size()) {
    int64_t others = 0;
    for (size_t n = shown; n < busiest.size(); ++n) others += busiest[n]->records;
    std::string more = number_text(static_cast<int64_t>(busiest.size() - shown));
    table += "<tr data-others=\"" + more + "\" data-count=\"" + number_text(others) + "\"><td>" +
             more + " others</td><td class=\"number\">" + number_text(others) +
             "</td><td></td><td></td></tr>\n";
  }
  return table + "</tbody></table>\n";
}

// The sites whose newest record is older than `cutoff` (UTC text), newest
// first.
std::string quiet_table(const ReportData& data, const std::string& cutoff) {
  std::vector<const SiteRow*> quiet;
  for (const SiteRow& site : data.sites)
    if (site.newest.mtime < cutoff) quiet.push_back(&site);
  if (quiet.empty()) return "<p class=\"note\">No site went quiet.</p>\n";
  std::stable_sort(quiet.begin(), quiet.end(), [](const SiteRow* a, const SiteRow* b) {
    return a->newest.mtime > b->newest.mtime;
  });
  std::string table =
      "<table><thead><tr><th>Site</th><th>Newest record</th><th>Records</th></tr></thead>"
      "<tbody>\n";
  for (const SiteRow* site : quiet) {
    table += "<tr data-site=\"" + html_text(site->site) + "\" data-newest=\"" +
             html_text(site->newest.mtime) + "\" data-count=\"" + number_text(site->records) +
             "\"><td>" + site_name(*site) + "</td><td><time>" + html_text(site->newest.mtime) +
             "</time></td><td class=\"number\">" + number_text(site->records) + "</td></tr>\n";
  }
  return table + "</tbody></table>\n";
}

std::string damaged_table(const ReportData& data) {
  if (data.damaged_files.empty()) return "<p class=\"note\">No record has findings.</p>\n";
  std::string table =
      "<table><thead><tr><th>File</th><th>Modified (UTC)</th><th>Codes</th>"
      "<th>First finding</th>" +
      std::string(data.has_sites ? "<th>Site</th>" : "") + "</tr></thead><tbody>\n";
  for (const DamagedFile& file : data.damaged_files) {
    table += "<tr data-codes=\"" + html_text(file.codes) + "\"><td class=\"path\">" +
             html_path(file.path) + "</td><td><time>" + html_text(file.mtime) + "</time></td><td>" +
             html_text(file.codes) + "</td><td>" +
             (file.first_message ? html_text(*file.first_message) : std::string()) + "</td>" +
             (data.has_sites ? "<td>" + html_text(file.site.value_or("")) + "</td>" : "") +
             "</tr>\n";
  }
  return table + "</tbody></table>\n";
}

std::string total(const char* id, const char* label, int64_t value, const char* extra = "") {
  return std::string("<div class=\"total") + extra + "\"><span class=\"value\" id=\"" + id + "\">" +
         number_text(value) + "</span>" + label + "</div>\n";
}

std::string filters_text(const ReportData& data) {
  const ReportFilters& filters = data.filters;
  std::string text;
  if (filters.since && filters.until) {
    text = "Records whose file was modified from " + format_utc_seconds(*filters.since) + " to " +
           format_utc_seconds(*filters.until) + " (UTC, both included)";
  } else if (filters.since) {
    text = "Records whose file was modified at or after " + format_utc_seconds(*filters.since) +
           " (UTC)";
  } else if (filters.until) {
    text = "Records whose file was modified at or before " + format_utc_seconds(*filters.until) +
           " (UTC)";
  } else {
    text = "Every record";
  }
  if (!filters.sites.empty()) {
    std::string names;
    for (const std::string& site : filters.sites)
      names += (names.empty() ? "" : ", ") + html_text(site);
    text += std::string(filters.sites.size() == 1 ? " of the site " : " of the sites ") + names;
  }
  if (!data.has_sites) {
    text +=
        "; the database records no sites, so all of it is one site, named by this machine's "
        "host name " +
        html_text(data.host_name);
  }
  return text + ".";
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string html_text(std::string_view text) { return html_escape(terminal_safe(text)); }

std::string html_path(std::string_view path) { return html_escape(terminal_name(path)); }

std::string render_report_page(const ReportData& data, const PageFacts& facts) {
  std::string database = html_text(facts.database);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing may run or be fetched, whatever a record holds.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>ktq "
      "report: " +
      database + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  page += "<header><h1>ZentorAppInfo records</h1><p>Made <time id=\"made-at\">" +
          html_escape(facts.made_at) + "</time> (UTC) by ktq " + html_escape(facts.version) +
          " from <span id=\"database\" class=\"path\">" + database + "</span></p><p>" +
          filters_text(data) + "</p></header>\n<main>\n<div class=\"totals\">\n";
  page += total("records-total", "records", data.records);
  page += total("records-ok", "without findings", data.ok);
  page += total("records-damaged", "with findings", data.damaged, " damaged");
  page += total("findings-total", "findings", data.findings);
  page += total("sites-total", data.sites.size() == 1 ? "site" : "sites",
                static_cast<int64_t>(data.sites.size()));
  page += "</div>\n";
  page +=
      section("per-day", data.by_month ? "Records per month" : "Records per day",
              std::string("By the day each record file was last modified, in real UTC (the file's "
                          "modification time, not the record's own Date)") +
                  (data.by_month ? "; the range spans more than " + number_text(kMostDaysShown) +
                                       " days, so each bar is a month"
                                 : "") +
                  ".<span class=\"legend\"><span style=\"background:#3b6fb6\"></span>without "
                  "findings<span style=\"background:#e07b39\"></span>with findings</span>",
              day_chart(data));
  page += "<div class=\"grid\">\n";
  page += section("per-os", "Per OS version and architecture", "",
                  category_chart(data.per_os, "#3b6fb6", "records"));
  page += section("per-locale", "Per locale", "",
                  category_chart(data.per_locale, "#3f9a6b", "records"));
  page += section("per-cipher", "Per cipher", "",
                  category_chart(data.per_cipher, "#8a5cc2", "records"));
  page += section("per-code", "Findings per code", "Records with a finding of each code.",
                  category_chart(data.per_code, "#c8453b", "records"));
  page += "</div>\n";
  page += section("sites", "Oldest and newest record per site",
                  "By the file's modification time (UTC)" +
                      (data.sites.size() > kSitesShown
                           ? "; the " + number_text(static_cast<int64_t>(kSitesShown)) +
                                 " sites of most records, the others summed."
                           : std::string(".")),
                  sites_table(data));
  std::optional<int64_t> made = parse_utc_time(facts.made_at);
  if (made) {
    std::string cutoff = format_utc_seconds(*made - facts.quiet_after_days * 86400);
    page += section("quiet", "Sites gone quiet",
                    "Sites whose newest record (by the file's modification time) is older than " +
                        number_text(facts.quiet_after_days) +
                        " days before the page was made; newest first.",
                    quiet_table(data, cutoff));
  }
  std::string damaged_note =
      data.damaged > static_cast<int64_t>(data.damaged_files.size())
          ? "The newest " + number_text(static_cast<int64_t>(data.damaged_files.size())) + " of " +
                number_text(data.damaged) +
                " records with findings; ktq inspect -l or the database lists them all."
          : std::string("Every record with findings, newest first.");
  page += section("damaged", "Damaged files", damaged_note, damaged_table(data));
  page +=
      "</main>\n<footer>Written by ktq report: this page runs no script and loads nothing "
      "from anywhere.</footer>\n</body>\n</html>\n";
  return page;
}

}  // namespace ktq
