/*
 * Process-heap blocks come back zero-filled, or null on failure, and freeing null does nothing.
 */
#include <windows.h>

#include "platform/platform.h"

void* plat_heap_alloc(size_t size) {
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void plat_heap_free(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}
