#include "gate/collection_gate.h"

#include <stddef.h>
#include <stdint.h>

#include "gate/gate_verdict.h"
#include "gate/settings_key.h"
#include "platform/platform.h"

static const uint64_t kFileTimeDay = 864000000000ull;
static const uint32_t kWindowDays = 1440;
static const uint32_t kDefaultCutMajor = 9999;
static const uint32_t kDefaultCutMinor = 0;

// Reads up to width bytes of a value onto the low end of *value, leaving the
// other bytes as they were. A value that is absent or wider than width leaves
// *value unchanged; 0 when the value exists but cannot be read.
static int read_low_bytes(PlatSettings* key, const zchar* name, unsigned width, uint64_t* value) {
  uint8_t bytes[8];
  for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(*value >> (8 * i));
  uint32_t size = 0;
  int read = plat_settings_read(key, name, bytes, width, &size);
  if (read == PLAT_SETTING_UNREADABLE) return 0;
  if (read != PLAT_SETTING_OK) return 1;
  uint64_t merged = 0;
  for (unsigned i = 0; i < width; ++i) merged |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  *value = merged;
  return 1;
}

// One value to read: up to width bytes onto the low end of *value.
struct SettingRead {
  const zchar* name;
  unsigned width;
  uint64_t* value;
};

void OpenSettingsKey(SettingsKey* settings) {
  settings->key = nullptr;
  settings->opened = plat_settings_open(kSettingsKeyPath, &settings->key);
  if (settings->opened != PLAT_SETTING_OK) settings->key = nullptr;
}

void CloseSettingsKey(SettingsKey* settings) {
  plat_settings_close(settings->key);
  settings->key = nullptr;
}

// Reads values of the open settings key. A missing key or value leaves its
// variable as it was; 0 when either cannot be read.
static int read_settings(const SettingsKey* settings, const SettingRead* reads, size_t count) {
  if (settings->opened == PLAT_SETTING_ABSENT) return 1;
  if (settings->opened != PLAT_SETTING_OK) return 0;
  int read = 1;
  for (size_t i = 0; i < count && read; ++i)
    read = read_low_bytes(settings->key, reads[i].name, reads[i].width, reads[i].value);
  return read;
}

// The time window: open when no install date is stored, or when fewer than
// 1440 whole days have passed since it.
static int decide_window(const SettingsKey* settings, GateVerdict* verdict) {
  uint64_t installDate = 0;
  const SettingRead reads[] = {{kInstallDateValue, 8, &installDate}};
  if (!read_settings(settings, reads, 1)) {
    verdict->reason = GATE_SETTINGS_UNREADABLE;
    return 0;
  }
  verdict->install_date = installDate;
  if (installDate == 0) return 1;
  verdict->now = plat_utc_file_time();
  // A clock set before the install date would wrap to a huge difference;
  // either way the gate is closed.
  if (verdict->now < installDate) {
    verdict->reason = GATE_INSTALL_IN_FUTURE;
    return 0;
  }
  verdict->days_since_install = (verdict->now - installDate) / kFileTimeDay;
  if (verdict->days_since_install >= kWindowDays) {
    verdict->reason = GATE_WINDOW_CLOSED;
    return 0;
  }
  return 1;
}

// The reason the operating system is cut off, or GATE_OPEN; the version
// read goes to *version.
static int decide_cut_off(const SettingsKey* settings, GateVerdict* verdict,
                          PlatOsVersion* version) {
  uint64_t cutMajor = kDefaultCutMajor;
  uint64_t cutMinor = kDefaultCutMinor;
  const SettingRead reads[] = {{kUnsupportMajorValue, 4, &cutMajor},
                               {kUnsupportMinorValue, 4, &cutMinor}};
  int read = read_settings(settings, reads, 2);
  verdict->cut_major = static_cast<uint32_t>(cutMajor);
  verdict->cut_minor = static_cast<uint32_t>(cutMinor);
  if (!read) return GATE_SETTINGS_UNREADABLE;
  if (!plat_os_version(version)) return GATE_VERSION_UNKNOWN;
  verdict->os_major = version->major;
  verdict->os_minor = version->minor;
  verdict->os_platform_id = version->platform_id;
  if (version->platform_id != PLAT_FAMILY_NT) return GATE_NOT_NT;
  if (version->major > cutMajor) return GATE_OS_CUT_OFF;
  if (version->major == cutMajor && version->minor >= cutMinor) return GATE_OS_CUT_OFF;
  return GATE_OPEN;
}

int EvaluateCollectionGateOn(const SettingsKey* settings, GateVerdict* verdict,
                             PlatOsVersion* version) {
  *verdict = GateVerdict{};
  *version = PlatOsVersion{};
  verdict->window_days = kWindowDays;
  if (!decide_window(settings, verdict)) return 0;
  verdict->reason = decide_cut_off(settings, verdict, version);
  return verdict->reason == GATE_OPEN;
}

int EvaluateCollectionGate(GateVerdict* verdict) {
  SettingsKey settings;
  OpenSettingsKey(&settings);
  PlatOsVersion version;
  int open = EvaluateCollectionGateOn(&settings, verdict, &version);
  CloseSettingsKey(&settings);
  return open;
}

int IsCollectionAllowedOn(const SettingsKey* settings, PlatOsVersion* version) {
  GateVerdict verdict;
  return EvaluateCollectionGateOn(settings, &verdict, version);
}
