// A malloc, calloc and realloc of the test process that can fail on demand:
// while armed, the n-th allocation of any library in the process returns
// null, as on a machine out of memory at that moment.
#pragma once

// Arms the countdown: allocation fail_at (1-based) from now on fails, and
// with every_later each one after it too.
void failing_allocator_arm(long fail_at, bool every_later);
// Disarms it; true when the chosen allocation was reached and failed.
bool failing_allocator_disarm();
// Allocations counted since the last arm.
long failing_allocator_count();
