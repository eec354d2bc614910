#include <string.h>
#include <time.h>
#include <unicode/uloc.h>

#include "platform/platform.h"
#include "platform/posix/machine_root.h"
#include "platform/posix/zone_offset.h"

enum { LANG_CAPACITY = 256 };

static const uint32_t kLcidEnUs = 0x0409;

// Seconds from 1601-01-01 to 1970-01-01.
static const uint64_t kEpochDifference = 11644473600ull;

void plat_local_time(PlatLocalTime* now) {
  if (now == nullptr) return;
  memset(now, 0, sizeof *now);
  time_t seconds = time(nullptr);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return;
  now->year = static_cast<uint16_t>(local.tm_year + 1900);
  now->month = static_cast<uint16_t>(local.tm_mon + 1);
  now->day = static_cast<uint16_t>(local.tm_mday);
  now->hour = static_cast<uint16_t>(local.tm_hour);
  now->minute = static_cast<uint16_t>(local.tm_min);
  now->second = static_cast<uint16_t>(local.tm_sec);
}

// The zone's base offset around now, in minutes west of UTC. localtime_r
// reads the zone once per process and never touches the C library's zone
// globals again, so calls on several threads do not race (tzset() and the
// `timezone` global would).
int plat_zone_bias(int32_t* bias_minutes) {
  if (bias_minutes == nullptr) return 0;
  long offset = 0;
  if (!zone_base_offset_at(time(nullptr), &offset)) return 0;
  *bias_minutes = static_cast<int32_t>(-offset / 60);
  return 1;
}

// The machine's LANG mapped to a Windows locale identifier by ICU; en-US
// when none is set or ICU knows no identifier for it.
uint32_t plat_default_lcid(void) {
  char lang[LANG_CAPACITY];
  char locale[LANG_CAPACITY];
  char codeset[LANG_CAPACITY];
  if (!machine_lang(lang, sizeof lang) ||
      !split_lang(lang, locale, sizeof locale, codeset, sizeof codeset) || locale[0] == '\0')
    return kLcidEnUs;
  uint32_t lcid = uloc_getLCID(locale);
  return lcid != 0 ? lcid : kLcidEnUs;
}

uint64_t plat_utc_file_time(void) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  uint64_t seconds = static_cast<uint64_t>(now.tv_sec) + kEpochDifference;
  return seconds * 10000000ull + static_cast<uint64_t>(now.tv_nsec) / 100;
}
