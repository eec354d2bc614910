// The zone's base offset from UTC at a given moment, apart from the clock
// itself so that any moment can be checked.
#ifndef ZENTOR_POSIX_ZONE_OFFSET_H
#define ZENTOR_POSIX_ZONE_OFFSET_H

#include <time.h>

// Half the span of the year around a moment that the base offset looks at.
enum { ZONE_YEAR_HALF_DAYS = 183 };

// The base offset of the local zone (TZ) around moment, in seconds east of
// UTC, as Windows' zones give it: the least offset in force over the year
// around moment, so that daylight time never counts whichever way the zone
// marks it. 0 when the zone cannot be read at moment.
int zone_base_offset_at(time_t moment, long* offset_seconds);

#endif
