// The heap that ZentorAppInfo.dll itself takes, counted: its imports of
// HeapAlloc and HeapFree and of the C runtime's allocator are pointed at
// counting wrappers. What the system's own functions allocate inside, on
// the DLL's behalf, is not in the count.
#pragma once

#include <cstddef>

// Points the loaded DLL's imports at the counting wrappers; false when the
// DLL is not loaded or has no heap imports to count.
bool dll_heap_count_start();

// Starts a new peak at the bytes the DLL holds now.
void dll_heap_reset_peak();

// The most bytes the DLL held at once since the reset, above what it held
// at the reset.
long long dll_heap_peak_above_reset();
