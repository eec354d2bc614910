#include "civil_time.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace ktq {

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  auto year_of_era = static_cast<unsigned>(year - era * 400);
  unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto day_of_era = static_cast<unsigned>(days - era * 146097);
  unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  unsigned shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2);
}

std::string format_utc_seconds(int64_t seconds) {
  constexpr int64_t kSecondsPerDay = 86'400;
  int64_t days =
      seconds >= 0 ? seconds / kSecondsPerDay : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  auto in_day = static_cast<unsigned>(seconds - days * kSecondsPerDay);
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  unsigned hour = in_day / 3600, minute = in_day / 60 % 60, second = in_day % 60;
  if (year < 0 || year > 9999) {
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                  static_cast<long long>(year), month, day, hour, minute, second);
    return text;
  }
  // Written for every record, twice in a JSON line: digits by hand, since
  // snprintf took about a third of the time of writing the whole line.
  std::string text = "0000-00-00T00:00:00Z";
  auto put = [&text](size_t at, unsigned value, size_t digits) {
    for (size_t n = at + digits; n > at; value /= 10)
      text[--n] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(year), 4);
  put(5, month, 2);
  put(8, day, 2);
  put(11, hour, 2);
  put(14, minute, 2);
  put(17, second, 2);
  return text;
}

FileTime file_time(int64_t seconds, int64_t nanoseconds) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  static const int64_t kFirst = days_from_civil(1, 1, 1) * 86'400;
  static const int64_t kLast = days_from_civil(10000, 1, 1) * 86'400 - 1;
  // A kernel gives nanoseconds from 0 to 999,999,999; anything else is
  // carried into the seconds all the same.
  int64_t carry = nanoseconds / kPerSecond - (nanoseconds % kPerSecond < 0 ? 1 : 0);
  nanoseconds -= carry * kPerSecond;
  if (seconds < kFirst - carry) return FileTime{kFirst, 0};
  if (seconds > kLast - carry) return FileTime{kLast, static_cast<int32_t>(kPerSecond - 1)};
  return FileTime{seconds + carry, static_cast<int32_t>(nanoseconds)};
}

int64_t saturated_nanoseconds(const FileTime& time) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (time.seconds > (kMax - time.nanoseconds) / kPerSecond) return kMax;
  if (time.seconds < kMin / kPerSecond) return kMin;
  return time.seconds * kPerSecond + time.nanoseconds;
}

std::string utc_now() {
  auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  return format_utc_seconds(std::chrono::duration_cast<std::chrono::seconds>(since_1970).count());
}

std::optional<int64_t> parse_utc_time(std::string_view text) {
  bool date_only = text.size() == 10;
  bool date_time =
      text.size() == 20 && text[10] == 'T' && text[13] == ':' && text[16] == ':' && text[19] == 'Z';
  if ((!date_only && !date_time) || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&text](size_t at, size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (size_t n = at; n < at + count; ++n) {
      if (text[n] < '0' || text[n] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[n] - '0');
    }
    return value;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31)
    return std::nullopt;
  int64_t days = days_from_civil(*year, *month, *day);
  int64_t check_year;
  unsigned check_month, check_day;
  civil_from_days(days, check_year, check_month, check_day);
  if (check_month != *month || check_day != *day) return std::nullopt;
  int64_t seconds = days * 86'400;
  if (date_time) {
    auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59)
      return std::nullopt;
    seconds += *hour * 3600 + *minute * 60 + *second;
  }
  return seconds;
}

}  // namespace ktq
