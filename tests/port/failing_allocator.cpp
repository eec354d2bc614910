#include "failing_allocator.h"

#include <stddef.h>

// The allocator behind this one: the sanitizer's when the build has one,
// else the C library's. Both are reached by name, so nothing is looked up
// (a lookup may allocate, and the sanitizer allocates while it starts).
extern "C" {
void* __interceptor_malloc(size_t) __attribute__((weak));
void* __interceptor_calloc(size_t, size_t) __attribute__((weak));
void* __interceptor_realloc(void*, size_t) __attribute__((weak));
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {

long fail_at;
bool fail_later;
long counted;
bool fired;

// Counts one allocation while armed; true when it is the one to fail.
bool should_fail() {
  if (fail_at == 0) return false;
  ++counted;
  if (counted < fail_at || (counted > fail_at && !fail_later)) return false;
  fired = true;
  return true;
}

}  // namespace

void failing_allocator_arm(long n, bool every_later) {
  counted = 0;
  fired = false;
  fail_later = every_later;
  fail_at = n;
}

bool failing_allocator_disarm() {
  fail_at = 0;
  return fired;
}

long failing_allocator_count() { return counted; }

// free stays the allocator's own: a failed allocation hands nothing out.
extern "C" {

void* malloc(size_t size) {
  if (should_fail()) return nullptr;
  return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (should_fail()) return nullptr;
  return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size)
                                         : __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  if (should_fail()) return nullptr;
  return __interceptor_realloc != nullptr ? __interceptor_realloc(block, size)
                                          : __libc_realloc(block, size);
}

}  // extern "C"
