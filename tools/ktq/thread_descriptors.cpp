#include "thread_descriptors.h"

#include <sched.h>

namespace ktq {

void use_own_descriptor_table() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps one table of descriptors for the whole process,
  // and would take two threads' own descriptor 5 for one shared descriptor.
  return;
#else
  ::unshare(CLONE_FILES);
#endif
}

}  // namespace ktq
