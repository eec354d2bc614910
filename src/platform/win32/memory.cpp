#include <windows.h>

#include "platform/platform.h"

void* plat_heap_alloc(size_t size) {
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void plat_heap_free(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

// A fixed global block: the handle is the block's address.
void* plat_scratch_alloc(size_t size) {
  return GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size);
}

void plat_scratch_free(void* block) {
  if (block != nullptr) GlobalFree(block);
}
