#include "thread_descriptors.h"

#include <sched.h>

namespace ktq {

#if defined(__SANITIZE_THREAD__)
#define KTQ_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KTQ_THREAD_SANITIZER 1
#endif
#endif

void use_own_descriptor_table() {
#if defined(KTQ_THREAD_SANITIZER)
  // ThreadSanitizer keeps one table of descriptors for the whole process,
  // and would take two threads' own descriptor 5 for one shared descriptor.
  return;
#else
  ::unshare(CLONE_FILES);
#endif
}

}  // namespace ktq
