// Conversions between proleptic Gregorian dates and day counts, shared by the
// settings' file-time values and the records' dates.
#ifndef KTQ_CIVIL_TIME_H
#define KTQ_CIVIL_TIME_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ktq {

// Days since 1970-01-01 of a date; month 1 to 12.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// Seconds since 1970-01-01T00:00:00Z as "YYYY-MM-DDTHH:MM:SSZ".
std::string format_utc_seconds(int64_t seconds);

// A file's time as the system gives it, kept within the years 0001 to 9999
// (which every output and both stores can hold): whole seconds since
// 1970-01-01T00:00:00Z and the nanoseconds past them.
struct FileTime {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;  // 0 to 999,999,999
};
FileTime file_time(int64_t seconds, int64_t nanoseconds);

// The time in nanoseconds since 1970, as the stores' mtime_ns column holds
// it: a time past 2262-04-11 or before 1677-09-21, which int64 cannot count
// in nanoseconds, is held at the nearest count it can.
int64_t saturated_nanoseconds(const FileTime& time);

// The one reading of a time given on the command line: seconds since
// 1970-01-01 UTC of "YYYY-MM-DD" (midnight) or "YYYY-MM-DDTHH:MM:SSZ", years
// 0000 to 9999; nothing for anything else. Callers that hold a narrower
// range (a file time starts in 1601) refuse what falls outside it.
std::optional<int64_t> parse_utc_time(std::string_view text);

// Now in UTC, YYYY-MM-DDTHH:MM:SSZ.
std::string utc_now();

}  // namespace ktq

#endif
