#include "platform/win32/record_lock.h"

#include <sddl.h>

#include "platform/win32/wide_text.h"

// The longest wait for a sibling writer; with the move's own retries a call
// stays well below a second.
static const DWORD kLockWaitMs = 500;

// Any user may wait for and release the lock, so that callers under other
// accounts take turns too; nobody else may change it.
static const wchar_t kLockSddl[] = L"D:(A;;0x00100001;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)";

enum { LOCK_NAME_UNITS = 64, KEY_UNITS = FINAL_PATH_UNITS + PLAT_PATH_CAPACITY + 1 };

// FNV-1a over the upper-cased key: names that differ only in letter case
// are one file, and share one lock.
static ULONGLONG hash_of_key(const wchar_t* key, int units) {
  wchar_t upper[KEY_UNITS];
  int mapped = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, key, units, upper, KEY_UNITS);
  const wchar_t* text = mapped == units ? upper : key;
  ULONGLONG hash = 0xCBF29CE484222325ull;
  for (int i = 0; i < units; ++i) {
    hash ^= static_cast<ULONGLONG>(text[i]);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// "Global\ZentorAppInfo-" + 16 hex digits of the record's full path as the
// system names the folder, so that every process, of either width, that
// writes the same record finds the same lock.
static int lock_name(const PlatFolder* folder, const wchar_t* name, wchar_t out[LOCK_NAME_UNITS]) {
  wchar_t key[KEY_UNITS];
  int used = 0;
  for (const wchar_t* p = folder->final_path; *p != 0; ++p) key[used++] = *p;
  key[used++] = L'\\';
  for (const wchar_t* p = name; *p != 0; ++p) {
    if (used + 1 >= KEY_UNITS) return 0;
    key[used++] = *p;
  }
  ULONGLONG hash = hash_of_key(key, used);
  static const wchar_t prefix[] = L"Global\\ZentorAppInfo-";
  static const wchar_t digits[] = L"0123456789ABCDEF";
  int at = 0;
  for (const wchar_t* p = prefix; *p != 0; ++p) out[at++] = *p;
  for (int i = 0; i < 16; ++i) out[at++] = digits[(hash >> (60 - 4 * i)) & 0xF];
  out[at] = 0;
  return 1;
}

static HANDLE open_lock(const wchar_t* name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLockSddl, SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  HANDLE mutex = CreateMutexW(descriptor != nullptr ? &attributes : nullptr, FALSE, name);
  if (descriptor != nullptr) LocalFree(descriptor);
  return mutex;
}

// A writer that died holding the lock leaves it abandoned, and the next
// waiter owns it at once.
void record_lock_take(const PlatFolder* folder, const wchar_t* name, RecordLock* lock) {
  lock->mutex = nullptr;
  lock->owned = FALSE;
  wchar_t mutex_name[LOCK_NAME_UNITS];
  if (!lock_name(folder, name, mutex_name)) return;
  lock->mutex = open_lock(mutex_name);
  if (lock->mutex == nullptr) return;
  DWORD waited = WaitForSingleObject(lock->mutex, kLockWaitMs);
  lock->owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

void record_lock_release(RecordLock* lock) {
  if (lock->mutex == nullptr) return;
  if (lock->owned) ReleaseMutex(lock->mutex);
  CloseHandle(lock->mutex);
  lock->mutex = nullptr;
  lock->owned = FALSE;
}
