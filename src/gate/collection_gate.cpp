#include "gate/collection_gate.h"

#include <stdint.h>

#include "platform/platform.h"
#include "record/id_element.h"

static const uint64_t kFileTimeDay = 864000000000ull;
static const uint64_t kWindowDays = 1440;
static const uint32_t kDefaultCutMajor = 9999;
static const uint32_t kDefaultCutMinor = 0;

// Reads up to width bytes of a value onto the low end of *value, leaving the
// other bytes as they were. A value that is missing or wider than width
// leaves *value unchanged.
static void read_low_bytes(PlatSettings* key, const zchar* name,
                           unsigned width, uint64_t* value) {
  uint8_t bytes[8];
  for (unsigned i = 0; i < width; ++i)
    bytes[i] = static_cast<uint8_t>(*value >> (8 * i));
  uint32_t size = 0;
  if (!plat_settings_read(key, name, bytes, width, &size)) return;
  uint64_t merged = 0;
  for (unsigned i = 0; i < width; ++i)
    merged |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  *value = merged;
}

// The install date as a file-time count; 0 when it cannot be read.
static uint64_t read_install_date(void) {
  PlatSettings* key = nullptr;
  if (!plat_settings_open(kSettingsKeyPath, &key)) return 0;
  uint64_t installDate = 0;
  read_low_bytes(key, u"InstallDate", 8, &installDate);
  plat_settings_close(key);
  return installDate;
}

int IsUnsupportedOS(void) {
  uint64_t cutMajor = kDefaultCutMajor;
  uint64_t cutMinor = kDefaultCutMinor;
  PlatSettings* key = nullptr;
  if (plat_settings_open(kSettingsKeyPath, &key)) {
    read_low_bytes(key, u"UnsupportMajor", 4, &cutMajor);
    read_low_bytes(key, u"UnsupportMinor", 4, &cutMinor);
    plat_settings_close(key);
  }
  PlatOsVersion version = {};
  if (!plat_os_version(&version)) return 1;
  if (version.platform_id != PLAT_FAMILY_NT) return 1;
  if (version.major > cutMajor) return 1;
  return version.major == cutMajor && version.minor >= cutMinor;
}

int IsCollectionAllowed(void) {
  uint64_t installDate = read_install_date();
  if (installDate != 0) {
    // A clock set before the install date wraps to a huge difference and
    // closes the gate as well.
    uint64_t elapsed = plat_utc_file_time() - installDate;
    if (elapsed / kFileTimeDay >= kWindowDays) return 0;
  }
  return !IsUnsupportedOS();
}
