// The heap of the test process, counted: every block of the malloc family
// that any library in the process takes and gives back, by its usable size.
#pragma once

#include <cstddef>

// Starts a new peak at the bytes in use now.
void counting_allocator_reset_peak();
// The most bytes in use at once since the last reset, above what was in use
// at the reset.
size_t counting_allocator_peak_above_reset();
