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

// Now in UTC, YYYY-MM-DDTHH:MM:SSZ.
std::string utc_now();

}  // namespace ktq

#endif
