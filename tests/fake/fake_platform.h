// A controllable machine behind src/platform/platform.h, linked in place of a
// real backend. Tests set every fact, fail named operations with faults of
// a kind, and read back what was acquired, released and left on "disk".
// Paths follow Windows' rules: '\' separates, "C:\ProgramData" is app data,
// and joining canonicalises as PathAppendW does.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

// How an injected fault behaves: the chosen call of the operation fails and
// later ones work (a busy moment), every call from the chosen one on fails
// (a full disk, a vanished folder), or a write reports fewer bytes than it
// was given instead of failing.
enum class FaultKind { kTransient, kPersistent, kShortWrite };

// The nth call (1-based) of operation, named as in FakeMachine::trace
// ("file_write", "folder_open_child", ...), gets a fault of kind.
struct FaultRule {
  std::string operation;
  long nth;
  FaultKind kind;
};

struct FakeMachine {
  // Facts.
  PlatLocalTime local_time{2026, 12, 23, 9, 35, 11};
  int32_t zone_bias = 0;
  bool zone_fails = false;
  PlatOsVersion version{10, 0, 19045, PLAT_FAMILY_NT, 0, 0};
  bool version_fails = false;
  uint16_t architecture = 9;
  uint32_t lcid = 0x0409;
  uint64_t utc_now = 134424921110000000ull;  // 2026-12-23T09:35:11Z
  bool settings_key_exists = true;
  bool settings_key_unreadable = false;  // the key exists but cannot be opened
  std::map<std::u16string, std::vector<uint8_t>> settings;
  std::set<std::u16string> unreadable_settings;  // values that exist but fail to read
  std::u16string app_data = u"C:\\ProgramData";
  bool enhanced_provider = true;
  uint64_t unique_token = 0x00000ABC00000DEFull;
  // The folder creation finds that another caller has just made the folder.
  bool folder_made_by_another_caller = false;

  // File system.
  std::set<std::u16string> directories{u"C:", u"C:\\ProgramData"};
  std::map<std::u16string, std::string> files;
  // Names that are junctions or symbolic links; their targets do not matter,
  // since the library must never go through one below the data folder.
  std::set<std::u16string> links;
  // When set, the next joins give this path whatever they were asked, as a
  // system join that rewrites more than it was given would.
  std::u16string join_result;

  // Fault injection: the rules in force, the calls of each operation so far
  // and the names of the operations that failed, in order.
  std::vector<FaultRule> faults;
  std::map<std::string, long> calls;
  std::vector<std::string> failed;

  // Accounting: live acquisitions per kind, and every folder creation's
  // security ("" for the default).
  std::map<std::string, long> live;
  long acquisitions = 0;
  // The heap's bytes: each live block's size, their sum, and the largest
  // sum since the last fake_reset or until a test sets it back.
  std::map<void*, size_t> heap_blocks;
  size_t heap_bytes = 0;
  size_t heap_peak_bytes = 0;
  std::vector<std::u16string> folder_security;
  std::vector<std::string> trace;  // failable operations in call order
};

FakeMachine& fake_machine();
void fake_reset();

// Adds a fault rule; the count of calls starts from the last fake_reset or
// fake_clear_faults.
void fake_fail(const std::string& operation, long nth = 1, FaultKind kind = FaultKind::kTransient);
// Removes every rule and starts the count of calls again.
void fake_clear_faults();

// True when every acquisition of every kind was released.
bool fake_all_released();

// The names of every operation the fake can fail: each one that can fail in
// a real backend. An operation that counts a call under another name stops
// the test program.
const std::vector<std::string>& fake_failable_operations();

// Helpers for tests.
inline constexpr char16_t kFakeDataFolder[] = u"C:\\ProgramData\\KestrinZentor";

// The content of a record in the data folder, or "(missing)".
std::string fake_record(const std::u16string& name);

void fake_set_setting(const std::u16string& name, const std::vector<uint8_t>& bytes);
void fake_set_string_setting(const std::u16string& name, const std::u16string& text);
std::vector<std::u16string> fake_files_in(const std::u16string& folder);
