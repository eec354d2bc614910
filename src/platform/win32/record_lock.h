// Writers of one record take turns at its replacement: Windows (and Wine)
// refuse to replace a file while another writer is replacing it or still
// holds the file it just moved there.
#ifndef ZENTOR_WIN32_RECORD_LOCK_H
#define ZENTOR_WIN32_RECORD_LOCK_H

#include <windows.h>

#include "platform/win32/folder.h"

struct RecordLock {
  HANDLE mutex;  // null when no lock could be had
  BOOL owned;
};

// Takes the machine-wide lock of the record name in folder, waiting at most
// a bounded time. Without it (no kernel object, a wait that ran out) the
// caller goes on unlocked and relies on its retries.
void record_lock_take(const PlatFolder* folder, const wchar_t* name, RecordLock* lock);

void record_lock_release(RecordLock* lock);

#endif
