// Conversions between proleptic Gregorian dates and day counts, shared by the
// settings' file-time values and the records' dates.
#ifndef KTQ_CIVIL_TIME_H
#define KTQ_CIVIL_TIME_H

#include <cstdint>
#include <string>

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

// Now in UTC, YYYY-MM-DDTHH:MM:SSZ.
std::string utc_now();

}  // namespace ktq

#endif
