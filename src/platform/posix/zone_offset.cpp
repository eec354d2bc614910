#include "platform/posix/zone_offset.h"

#include <limits>

static const time_t kDaySeconds = 24 * 3600;
// Daylight time lasts weeks at the least, so a reading a week is enough.
static const long kStepDays = 7;

// One reading of the zone: its offset east of UTC and whether the zone marks
// that time as daylight time.
struct ZoneReading {
  long offset;
  int daylight;
};

static int read_zone_at(time_t moment, ZoneReading* reading) {
  struct tm local;
  if (localtime_r(&moment, &local) == nullptr) return 0;
  reading->offset = local.tm_gmtoff;
  reading->daylight = local.tm_isdst > 0;
  return 1;
}

// moment moved by days (negative: back), or 0 when that leaves time_t.
static int moment_after_days(time_t moment, long days, time_t* moved) {
  const time_t step = static_cast<time_t>(days < 0 ? -days : days) * kDaySeconds;
  if (days < 0 && moment < std::numeric_limits<time_t>::min() + step) return 0;
  if (days > 0 && moment > std::numeric_limits<time_t>::max() - step) return 0;
  *moved = days < 0 ? moment - step : moment + step;
  return 1;
}

// The least offset from moment outward, a week at a time and at the end,
// up to half a year or the first change from one standard time to another.
static long least_offset_toward(time_t moment, ZoneReading start, long direction) {
  long least = start.offset;
  ZoneReading previous = start;
  for (long day = kStepDays;; day += kStepDays) {
    if (day > ZONE_YEAR_HALF_DAYS) day = ZONE_YEAR_HALF_DAYS;
    time_t at = 0;
    ZoneReading reading;
    if (!moment_after_days(moment, direction * day, &at) || !read_zone_at(at, &reading)) break;
    if (!previous.daylight && !reading.daylight && reading.offset != previous.offset) break;
    if (reading.offset < least) least = reading.offset;
    previous = reading;
    if (day == ZONE_YEAR_HALF_DAYS) break;
  }
  return least;
}

// Windows counts daylight time only forward from a zone's base, so the base
// is the least offset of the year: standard time where clocks go forward in
// summer, and winter's +00:00 in Dublin, which tzdata marks as daylight time
// below its summer "standard" +01:00. So:
// - a zone without daylight time gives its one offset;
// - a zone that moved from one standard time to another gives the one in
//   force at the moment: the year is cut where two standard times meet, so
//   neither the old offset after the move nor the new one before it counts;
// - Morocco gives +00:00, the hour its clocks go back each Ramadan, which
//   any year around a moment holds.
// A stretch shorter than a week inside the year is not seen.
int zone_base_offset_at(time_t moment, long* offset_seconds) {
  ZoneReading now;
  if (offset_seconds == nullptr || !read_zone_at(moment, &now)) return 0;
  long before = least_offset_toward(moment, now, -1);
  long after = least_offset_toward(moment, now, 1);
  *offset_seconds = before < after ? before : after;
  return 1;
}
