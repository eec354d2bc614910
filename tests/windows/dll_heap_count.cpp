/*
 * Wraps the heap functions one loaded module imports by overwriting entries of its import address
 * table, so calls made by other modules, the C runtime's own included, go uncounted. Starting
 * finds each slot, saves the address in it and stores a wrapper there. The wrappers forward to the
 * saved functions and add or subtract block sizes in one running total. A reset marks a base in
 * that total, and the peak is read against it.
 */
#include "dll_heap_count.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

// Can fall below zero: a block taken before the wrappers were in place is subtracted when freed
// but was never added. Peaks are therefore read as a difference from the reset.
long long g_now = 0;
long long g_peak = 0;
long long g_at_reset = 0;

void count(long long bytes) {
  g_now += bytes;
  if (g_now > g_peak) g_peak = g_now;
}

decltype(&HeapAlloc) g_heap_alloc;
decltype(&HeapFree) g_heap_free;
decltype(&malloc) g_malloc;
decltype(&calloc) g_calloc;
decltype(&realloc) g_realloc;
decltype(&free) g_free;

LPVOID WINAPI counting_heap_alloc(HANDLE heap, DWORD flags, SIZE_T size) {
  LPVOID block = g_heap_alloc(heap, flags, size);
  if (block != nullptr) count(static_cast<long long>(HeapSize(heap, 0, block)));
  return block;
}

BOOL WINAPI counting_heap_free(HANDLE heap, DWORD flags, LPVOID block) {
  // The size must be read before the free, while the block is still valid.
  if (block != nullptr) count(-static_cast<long long>(HeapSize(heap, 0, block)));
  return g_heap_free(heap, flags, block);
}

void* counting_malloc(size_t size) {
  void* block = g_malloc(size);
  if (block != nullptr) count(static_cast<long long>(_msize(block)));
  return block;
}

void* counting_calloc(size_t items, size_t size) {
  void* block = g_calloc(items, size);
  if (block != nullptr) count(static_cast<long long>(_msize(block)));
  return block;
}

// Counts the change in size: growing a block from 100 to 300 bytes adds 200. A null result for a
// nonzero size is a failure that leaves the old block held, so the total stays; for size 0 the old
// block is gone and its bytes come off.
void* counting_realloc(void* old, size_t size) {
  long long before = old != nullptr ? static_cast<long long>(_msize(old)) : 0;
  void* block = g_realloc(old, size);
  if (block != nullptr)
    count(static_cast<long long>(_msize(block)) - before);
  else if (size == 0)
    count(-before);
  return block;
}

void counting_free(void* block) {
  if (block != nullptr) count(-static_cast<long long>(_msize(block)));
  g_free(block);
}

// The import slot of function from dll in module, or null.
void** import_slot(HMODULE module, const char* dll, const char* function) {
  BYTE* base = reinterpret_cast<BYTE*>(module);
  IMAGE_NT_HEADERS* headers = reinterpret_cast<IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  IMAGE_DATA_DIRECTORY imports =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (IMAGE_IMPORT_DESCRIPTOR* entry =
           reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (lstrcmpiA(reinterpret_cast<char*>(base + entry->Name), dll) != 0) continue;
    // Names are read from this table because the loader has overwritten the other with addresses.
    // The two run in step, so a name's position is also its slot's.
    IMAGE_THUNK_DATA* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name to follow.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      IMAGE_IMPORT_BY_NAME* name =
          reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<char*>(name->Name), function) == 0)
        return reinterpret_cast<void**>(&slots->u1.Function);
    }
  }
  return nullptr;
}

// Points one import at replacement and keeps the original in *original; an
// import the DLL does not have is left alone.
template <typename Function>
void redirect(HMODULE module, const char* dll, const char* function, Function replacement,
              Function* original) {
  void** slot = import_slot(module, dll, function);
  *original = reinterpret_cast<Function>(slot != nullptr ? *slot : nullptr);
  if (slot == nullptr) return;
  DWORD protection = 0;
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
  *slot = reinterpret_cast<void*>(replacement);
  VirtualProtect(slot, sizeof *slot, protection, &protection);
}

}  // namespace

bool dll_heap_count_start() {
  // A second pass would save the wrappers as the originals, and each would then call itself
  // without end.
  if (g_heap_alloc != nullptr) return true;
  HMODULE dll = GetModuleHandleW(L"ZentorAppInfo.dll");
  if (dll == nullptr) return false;
  redirect(dll, "KERNEL32.dll", "HeapAlloc", &counting_heap_alloc, &g_heap_alloc);
  redirect(dll, "KERNEL32.dll", "HeapFree", &counting_heap_free, &g_heap_free);
  redirect(dll, "msvcrt.dll", "malloc", &counting_malloc, &g_malloc);
  redirect(dll, "msvcrt.dll", "calloc", &counting_calloc, &g_calloc);
  redirect(dll, "msvcrt.dll", "realloc", &counting_realloc, &g_realloc);
  redirect(dll, "msvcrt.dll", "free", &counting_free, &g_free);
  return g_heap_alloc != nullptr && g_heap_free != nullptr;
}

void dll_heap_reset_peak() {
  g_at_reset = g_now;
  g_peak = g_now;
}

long long dll_heap_peak_above_reset() { return g_peak - g_at_reset; }
