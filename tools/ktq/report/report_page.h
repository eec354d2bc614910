// The page `ktq report` writes: one self-contained HTML document with its
// charts as inline SVG, no script and nothing fetched, so that it opens from
// disk anywhere. Every text that came from a record is escaped for HTML.
#ifndef KTQ_REPORT_PAGE_H
#define KTQ_REPORT_PAGE_H

#include <cstdint>
#include <string>
#include <string_view>

#include "report_data.h"

namespace ktq {

struct PageFacts {
  std::string database;                        // as shown: no password
  std::string made_at;                         // UTC, YYYY-MM-DDTHH:MM:SSZ
  std::string version;                         // ktq's
  int64_t quiet_after_days = kQuietAfterDays;  // a site whose newest record is older is quiet
};

// `&`, `<`, `>`, `"` and `'` as character references: safe in text and in
// a quoted attribute value alike.
std::string html_escape(std::string_view text);

// A value from a record for the page: what would act on a terminal (C0 and
// C1 controls, bidirectional controls, bytes that are not UTF-8) written as
// ktq's text output writes it, then escaped for HTML. html_path also
// doubles backslashes, as ktq names files everywhere.
std::string html_text(std::string_view text);
std::string html_path(std::string_view path);

std::string render_report_page(const ReportData& data, const PageFacts& facts);

}  // namespace ktq

#endif
