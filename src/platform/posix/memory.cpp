#include <stdlib.h>

#include "platform/platform.h"

// calloc gives the zero fill; a size of 0 still yields a block of its own,
// as the heap does on Windows.
static void* zeroed_block(size_t size) { return calloc(size != 0 ? size : 1, 1); }

void* plat_heap_alloc(size_t size) { return zeroed_block(size); }

void plat_heap_free(void* block) { free(block); }

void* plat_scratch_alloc(size_t size) { return zeroed_block(size); }

void plat_scratch_free(void* block) { free(block); }
