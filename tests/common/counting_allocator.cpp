#include "counting_allocator.h"

#include <stddef.h>

#include <atomic>

namespace {

std::atomic<long long> in_use{0};
std::atomic<long long> peak{0};
std::atomic<long long> at_reset{0};

void count_in(size_t size) {
  long long now = in_use += static_cast<long long>(size);
  long long seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void count_out(size_t size) { in_use -= static_cast<long long>(size); }

}  // namespace

void counting_allocator_reset_peak() {
  at_reset = in_use.load();
  peak = at_reset.load();
}

size_t counting_allocator_peak_above_reset() {
  return static_cast<size_t>(peak.load() - at_reset.load());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer its own allocator serves every block: its hooks see
// each one come and go, with the block's size asked of the allocator.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* block);

namespace {

void on_malloc(const volatile void*, size_t size) { count_in(size); }
void on_free(const volatile void* block) { count_out(__sanitizer_get_allocated_size(block)); }

const int kHooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

}  // namespace

#else
// Without one the malloc family is replaced, each block counted by its
// usable size and passed on to the C library's allocator.
#include <malloc.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
size_t size_of(void* block) { return block != nullptr ? malloc_usable_size(block) : 0; }
}  // namespace

extern "C" {

void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  count_in(size_of(block));
  return block;
}

void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  count_in(size_of(block));
  return block;
}

void* realloc(void* old, size_t size) {
  size_t before = size_of(old);
  void* block = __libc_realloc(old, size);
  if (block != nullptr || size == 0) {
    count_out(before);
    count_in(size_of(block));
  }
  return block;
}

void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  count_in(size_of(block));
  return block;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  void* block = memalign(alignment, size);
  if (block == nullptr) return 12;  // ENOMEM
  *out = block;
  return 0;
}

void free(void* block) {
  count_out(size_of(block));
  __libc_free(block);
}

}  // extern "C"
#endif
