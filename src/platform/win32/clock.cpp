#include <windows.h>

#include "platform/platform.h"

void plat_local_time(PlatLocalTime* now) {
  if (now == nullptr) return;
  SYSTEMTIME local;
  GetLocalTime(&local);
  now->year = local.wYear;
  now->month = local.wMonth;
  now->day = local.wDay;
  now->hour = local.wHour;
  now->minute = local.wMinute;
  now->second = local.wSecond;
}

// Bias alone: StandardBias and DaylightBias are deliberately left out.
int plat_zone_bias(int32_t* bias_minutes) {
  if (bias_minutes == nullptr) return 0;
  TIME_ZONE_INFORMATION zone;
  if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
  *bias_minutes = zone.Bias;
  return 1;
}

uint32_t plat_default_lcid(void) { return GetSystemDefaultLCID(); }

uint64_t plat_utc_file_time(void) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}
