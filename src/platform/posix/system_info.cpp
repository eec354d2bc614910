#include "platform/posix/system_info.h"

#include <string.h>
#include <sys/utsname.h>

#include "platform/platform.h"

enum {
  ARCHITECTURE_X86 = 0,
  ARCHITECTURE_ARM = 5,
  ARCHITECTURE_IA64 = 6,
  ARCHITECTURE_AMD64 = 9,
  ARCHITECTURE_ARM64 = 12,
};

static int is_digit(char c) { return c >= '0' && c <= '9'; }

// The number at *text, saturating at the largest 32-bit value; moves *text
// past the digits and, when one follows, past the '.' that ends the part.
static uint32_t take_part(const char** text) {
  const char* p = *text;
  uint64_t value = 0;
  for (; is_digit(*p); ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX) value = UINT32_MAX;
  }
  int ended_by_dot = p != *text && *p == '.';
  *text = ended_by_dot ? p + 1 : nullptr;
  return static_cast<uint32_t>(value);
}

void parse_kernel_release(const char* release, uint32_t* major,
                          uint32_t* minor, uint32_t* build) {
  uint32_t* parts[] = {major, minor, build};
  const char* text = release;
  for (uint32_t* part : parts) {
    *part = text != nullptr ? take_part(&text) : 0;
  }
}

uint16_t architecture_from_machine(const char* machine) {
  if (strcmp(machine, "x86_64") == 0) return ARCHITECTURE_AMD64;
  if (strcmp(machine, "aarch64") == 0 || strcmp(machine, "arm64") == 0)
    return ARCHITECTURE_ARM64;
  if (strlen(machine) == 4 && machine[0] == 'i' && machine[1] >= '3' &&
      machine[1] <= '6' && strcmp(machine + 2, "86") == 0)
    return ARCHITECTURE_X86;
  if (strcmp(machine, "ia64") == 0) return ARCHITECTURE_IA64;
  if (strncmp(machine, "arm", 3) == 0) return ARCHITECTURE_ARM;
  return ARCHITECTURE_X86;
}

// The port reports itself as an NT-family system without service packs.
int plat_os_version(PlatOsVersion* version) {
  if (version == nullptr) return 0;
  struct utsname names;
  if (uname(&names) != 0) return 0;
  memset(version, 0, sizeof *version);
  parse_kernel_release(names.release, &version->major, &version->minor,
                       &version->build);
  version->platform_id = PLAT_FAMILY_NT;
  return 1;
}

// A 64-bit process runs only on a kernel of its own architecture, so only a
// 32-bit build needs to ask which machine it runs on.
uint16_t plat_native_architecture(void) {
#if defined(__x86_64__)
  return ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
  return ARCHITECTURE_ARM64;
#else
  struct utsname names;
  if (uname(&names) != 0) return ARCHITECTURE_X86;
  return architecture_from_machine(names.machine);
#endif
}
