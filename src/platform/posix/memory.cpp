#include <stdlib.h>

#include "platform/platform.h"

// calloc gives the zero fill; a size of 0 still yields a block of its own,
// as the heap does on Windows.
void* plat_heap_alloc(size_t size) { return calloc(size != 0 ? size : 1, 1); }

void plat_heap_free(void* block) { free(block); }
