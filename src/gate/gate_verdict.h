// The gate's decision with the facts behind it, for callers that explain a
// refusal (ktq). A call itself asks IsCollectionAllowedOn, which decides
// through the same rules and keeps only the answer.
#ifndef ZENTOR_GATE_VERDICT_H
#define ZENTOR_GATE_VERDICT_H

#include <stdint.h>

enum GateReason {
  GATE_OPEN = 0,
  GATE_WINDOW_CLOSED = 1,        // 1440 days or more since the install date
  GATE_INSTALL_IN_FUTURE = 2,    // the clock stands before the install date
  GATE_OS_CUT_OFF = 3,           // the version is at or above the cut-off
  GATE_NOT_NT = 4,               // not an NT-family system
  GATE_VERSION_UNKNOWN = 5,      // the version query failed
  GATE_SETTINGS_UNREADABLE = 6,  // the key or a value exists but cannot be read
};

typedef struct GateVerdict {
  int reason;                   // a GateReason
  uint64_t install_date;        // file-time count; 0 when none is stored
  uint64_t now;                 // file-time count of the decision
  uint64_t days_since_install;  // 0 when no install date is stored
  uint32_t window_days;         // 1440
  uint32_t cut_major;
  uint32_t cut_minor;
  uint32_t os_major;
  uint32_t os_minor;
  uint32_t os_platform_id;
} GateVerdict;

// Decides as a call would and fills verdict; 1 when the gate is open.
int EvaluateCollectionGate(GateVerdict* verdict);

struct SettingsKey;
struct PlatOsVersion;

// The same from a key the caller opened; *version gets the version read.
int EvaluateCollectionGateOn(const struct SettingsKey* settings, GateVerdict* verdict,
                             struct PlatOsVersion* version);

#endif
