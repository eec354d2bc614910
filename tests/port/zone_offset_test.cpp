// The posix backend's base offset of a zone, at moments the test chooses.
#include "platform/posix/zone_offset.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "scratch_machine.h"

namespace {

const time_t kHour = 3600;
const time_t kDay = 24 * kHour;
const time_t kHalfYear = ZONE_YEAR_HALF_DAYS * kDay;

time_t utc_moment(int year, int month, int day, int hour = 12) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  return timegm(&fields);
}

// The bias in minutes west of UTC that Windows would show for these moments,
// as the people who live there know it.
TEST(ZoneBaseOffset, IsTheZonesStandardTimeOnTheDaysDaylightTimeConfused) {
  struct Case {
    const char* zone;
    int year, month, day;
    long bias;
  };
  const Case cases[] = {
      // Both half years around these days fall in summer time.
      {"Europe/Berlin", 2027, 4, 10, -60},
      {"Europe/Berlin", 2027, 10, 10, -60},
      {"Europe/Berlin", 2027, 1, 15, -60},
      {"Europe/London", 2027, 10, 10, 0},
      // tzdata marks Dublin's winter as daylight time below its summer.
      {"Europe/Dublin", 2027, 1, 15, 0},
      {"Europe/Dublin", 2027, 7, 15, 0},
      {"Africa/Casablanca", 2027, 7, 15, 0},
      {"America/New_York", 2027, 7, 15, 300},
      {"America/Santiago", 2027, 1, 15, 240},
      {"Australia/Sydney", 2027, 1, 15, -600},
      {"Australia/Adelaide", 2027, 4, 1, -570},
      {"Australia/Lord_Howe", 2027, 1, 15, -630},
      {"Pacific/Chatham", 2027, 1, 15, -765},
      {"Asia/Kolkata", 2027, 7, 15, -330},
      {"Asia/Kathmandu", 2027, 7, 15, -345},
      {"UTC", 2027, 7, 15, 0},
      // Zones that moved their standard time for good: the one in force.
      {"Europe/Volgograd", 2018, 12, 1, -240},
      {"Europe/Volgograd", 2020, 12, 1, -240},
      {"Europe/Volgograd", 2021, 1, 15, -180},
      {"Asia/Pyongyang", 2018, 4, 1, -510},
      {"Asia/Pyongyang", 2018, 6, 1, -540},
  };
  for (const Case& c : cases) {
    ScopedEnv tz("TZ", c.zone);
    long offset = 12345;
    ASSERT_EQ(zone_base_offset_at(utc_moment(c.year, c.month, c.day), &offset), 1) << c.zone;
    EXPECT_EQ(-offset / 60, c.bias) << c.zone << " " << c.year << "-" << c.month << "-" << c.day;
  }
}

// A stretch of the zone's time with one offset and one daylight mark, from
// start to the next stretch's start.
struct Stretch {
  time_t start;
  long offset;
  bool daylight;
};

bool same_time(const struct tm& a, const struct tm& b) {
  return a.tm_gmtoff == b.tm_gmtoff && (a.tm_isdst > 0) == (b.tm_isdst > 0);
}

struct tm local_at(time_t moment) {
  struct tm local = {};
  localtime_r(&moment, &local);
  return local;
}

// The zone's stretches from `from` to `to`, found hour by hour and each
// change then narrowed to its second.
std::vector<Stretch> zone_stretches(time_t from, time_t to) {
  struct tm first = local_at(from);
  std::vector<Stretch> stretches{{from, first.tm_gmtoff, first.tm_isdst > 0}};
  struct tm last = first;
  for (time_t hour = from + kHour; hour <= to; hour += kHour) {
    struct tm now = local_at(hour);
    if (same_time(now, last)) continue;
    time_t low = hour - kHour, high = hour;  // low as last, high as now
    while (high - low > 1) {
      time_t mid = low + (high - low) / 2;
      (same_time(local_at(mid), last) ? low : high) = mid;
    }
    stretches.push_back({high, now.tm_gmtoff, now.tm_isdst > 0});
    last = now;
  }
  return stretches;
}

bool new_standard_time(const Stretch& a, const Stretch& b) {
  return !a.daylight && !b.daylight && a.offset != b.offset;
}

// The least offset of the stretches that meet the closed year around moment,
// stopping at a change from one standard time to another.
long expected_offset(const std::vector<Stretch>& stretches, time_t moment) {
  auto after = std::upper_bound(stretches.begin(), stretches.end(), moment,
                                [](time_t m, const Stretch& s) { return m < s.start; });
  size_t at = static_cast<size_t>(after - stretches.begin()) - 1;
  long least = stretches[at].offset;
  for (size_t i = at; i > 0 && stretches[i].start > moment - kHalfYear; --i) {
    if (new_standard_time(stretches[i - 1], stretches[i])) break;
    least = std::min(least, stretches[i - 1].offset);
  }
  for (size_t i = at; i + 1 < stretches.size() && stretches[i + 1].start <= moment + kHalfYear;
       ++i) {
    if (new_standard_time(stretches[i], stretches[i + 1])) break;
    least = std::min(least, stretches[i + 1].offset);
  }
  return least;
}

// Every day of 2026 and 2027 at local noon, and the seconds around each
// change of the zone's time and around the days the year around a moment
// starts or stops holding one.
std::vector<time_t> moments_to_check(const std::vector<Stretch>& stretches) {
  const time_t first = utc_moment(2026, 1, 1), last = utc_moment(2027, 12, 31);
  std::vector<time_t> moments;
  for (time_t noon = first; noon <= last; noon += kDay)
    moments.push_back(noon - local_at(noon).tm_gmtoff);
  for (size_t i = 1; i < stretches.size(); ++i) {
    for (time_t change :
         {stretches[i].start, stretches[i].start - kHalfYear, stretches[i].start + kHalfYear}) {
      for (time_t near : {-61, -60, -1, 0, 1, 59, 60}) {
        time_t moment = change + near;
        if (moment >= first && moment <= last) moments.push_back(moment);
      }
    }
  }
  return moments;
}

TEST(ZoneBaseOffset, IsTheLeastOffsetOfTheYearAroundEveryDayAndChange) {
  const char* zones[] = {
      "Europe/Berlin",     "Europe/London",    "Europe/Dublin",      "America/New_York",
      "America/Santiago",  "Australia/Sydney", "Australia/Adelaide", "Australia/Lord_Howe",
      "Asia/Kolkata",      "Asia/Kathmandu",   "Pacific/Chatham",    "UTC",
      "Africa/Casablanca",
  };
  for (const char* zone : zones) {
    ScopedEnv tz("TZ", zone);
    std::vector<Stretch> stretches = zone_stretches(utc_moment(2026, 1, 1) - 2 * kHalfYear,
                                                    utc_moment(2027, 12, 31) + 2 * kHalfYear);
    std::vector<time_t> moments = moments_to_check(stretches);
    ASSERT_GE(moments.size(), 730u) << zone;
    int wrong = 0;
    for (time_t moment : moments) {
      long offset = 12345;
      ASSERT_EQ(zone_base_offset_at(moment, &offset), 1) << zone;
      long expected = expected_offset(stretches, moment);
      if (offset != expected && ++wrong <= 5)
        ADD_FAILURE() << zone << " at " << moment << ": " << offset << " s, not " << expected;
    }
    EXPECT_EQ(wrong, 0) << zone;
  }
}

TEST(ZoneBaseOffset, NeedsAMomentTheZoneCanRead) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  long offset = 12345;
  EXPECT_EQ(zone_base_offset_at(std::numeric_limits<time_t>::max(), &offset), 0);
  EXPECT_EQ(zone_base_offset_at(std::numeric_limits<time_t>::min(), &offset), 0);
  EXPECT_EQ(offset, 12345);
  EXPECT_EQ(zone_base_offset_at(utc_moment(2027, 1, 15), nullptr), 0);
}

}  // namespace
