// Whether a call may write at all: within 1440 days of the install date, and
// only on NT-family systems below the configured version cut-off.
#ifndef ZENTOR_COLLECTION_GATE_H
#define ZENTOR_COLLECTION_GATE_H

#include "platform/platform.h"

// The settings key as one call reads it: opened once, for the gate and for
// the identifier. opened is plat_settings_open's result; key is null unless
// it opened.
typedef struct SettingsKey {
  int opened;
  PlatSettings* key;
} SettingsKey;

void OpenSettingsKey(SettingsKey* settings);
void CloseSettingsKey(SettingsKey* settings);

// 1 when this call may write a record, 0 when the gate is closed, from a key
// the caller opened; an open gate leaves the system's version, which it had
// to read, in *version. A settings value that exists but cannot be read
// closes the gate: it cannot tell. The operating system is cut off when the
// version query fails, the family is not NT, or the version is at or above
// the cut-off.
int IsCollectionAllowedOn(const SettingsKey* settings, PlatOsVersion* version);

#endif
