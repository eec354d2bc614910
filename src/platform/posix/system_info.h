// The pure parts of the posix version and architecture queries, apart from
// uname itself so that each uname text can be checked on its own.
#ifndef ZENTOR_POSIX_SYSTEM_INFO_H
#define ZENTOR_POSIX_SYSTEM_INFO_H

#include <stdint.h>

// Reads "a.b.c..." (a kernel release such as "6.1.0-18-amd64") as major a,
// minor b and build c. Each part is its leading digits; a missing part is 0.
void parse_kernel_release(const char* release, uint32_t* major,
                          uint32_t* minor, uint32_t* build);

// The processor-architecture code of a uname machine name: x86_64 9,
// aarch64 12, i386 to i686 0, ia64 6, arm* 5, anything else 0.
uint16_t architecture_from_machine(const char* machine);

#endif
