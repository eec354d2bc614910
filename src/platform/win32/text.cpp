#include <string.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

int plat_utf16_to_utf8(const zchar* text, char* out, int capacity) {
  if (text == nullptr || capacity < 0 || (out == nullptr && capacity != 0)) return 0;
  return WideCharToMultiByte(CP_UTF8, 0, wide(text), -1, out, capacity, nullptr, nullptr);
}

int plat_utf16_to_utf8_part(const zchar* text, int units, char* out, int capacity) {
  if (text == nullptr || out == nullptr || units < 1 || capacity < 1) return 0;
  return WideCharToMultiByte(CP_UTF8, 0, wide(text), units, out, capacity, nullptr, nullptr);
}

int plat_ansi_to_utf16(const char* text, zchar* out, int capacity) {
  if (text == nullptr || capacity < 0 || (out == nullptr && capacity != 0)) return 0;
  return MultiByteToWideChar(CP_ACP, 0, text, -1, wide(out), capacity);
}

// MultiByteToWideChar keeps nothing between calls, so each piece ends where
// a character of the code page ends: the whole text and its pieces then
// give the same units.
struct PlatAnsiText {
  const char* next;  // the first byte not yet converted
  const char* end;   // the terminator
  CPINFOEXW code_page;
};

int plat_ansi_text_open(const char* text, PlatAnsiText** ansi) {
  if (text == nullptr || ansi == nullptr) return 0;
  size_t bytes = strlen(text);
  if (bytes >= 0x7FFFFFFF) return 0;
  PlatAnsiText* opened =
      static_cast<PlatAnsiText*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *opened));
  if (opened == nullptr) return 0;
  if (!GetCPInfoExW(CP_ACP, 0, &opened->code_page)) {
    HeapFree(GetProcessHeap(), 0, opened);
    return 0;
  }
  opened->next = text;
  opened->end = text + bytes;
  *ansi = opened;
  return 1;
}

static int is_lead_byte(const CPINFOEXW* code_page, unsigned char byte) {
  for (int i = 0; i + 1 < MAX_LEADBYTES && code_page->LeadByte[i] != 0; i += 2) {
    if (byte >= code_page->LeadByte[i] && byte <= code_page->LeadByte[i + 1]) return 1;
  }
  return 0;
}

// How many of the first bytes (more than are left) may be converted on
// their own: in a double-byte code page a lead byte takes the byte after
// it, as the converter reads it; in UTF-8 no character starts with a
// continuation byte.
static size_t piece_bytes(const PlatAnsiText* ansi, size_t most) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(ansi->next);
  if (ansi->code_page.MaxCharSize == 1) return most;
  if (ansi->code_page.LeadByte[0] != 0) {
    size_t at = 0;
    while (at < most) {
      size_t length = is_lead_byte(&ansi->code_page, bytes[at]) ? 2 : 1;
      if (at + length > most) break;
      at += length;
    }
    return at;
  }
  size_t at = most;
  while (at > 0 && most - at < 4 && (bytes[at] & 0xC0) == 0x80) --at;
  return at > 0 && (bytes[at] & 0xC0) != 0x80 ? at : most;
}

// Each byte becomes at most one unit (a four-byte UTF-8 character two), so
// a piece of capacity bytes always fits in out.
int plat_ansi_text_read(PlatAnsiText* ansi, zchar* out, int capacity, int* units) {
  if (ansi == nullptr || out == nullptr || units == nullptr || capacity < PLAT_ANSI_PIECE_MIN)
    return 0;
  size_t left = static_cast<size_t>(ansi->end - ansi->next);
  if (left == 0) {
    *units = 0;
    return 1;
  }
  size_t bytes = left <= static_cast<size_t>(capacity)
                     ? left
                     : piece_bytes(ansi, static_cast<size_t>(capacity));
  int written =
      MultiByteToWideChar(CP_ACP, 0, ansi->next, static_cast<int>(bytes), wide(out), capacity);
  if (written <= 0) return 0;
  ansi->next += bytes;
  *units = written;
  return 1;
}

void plat_ansi_text_close(PlatAnsiText* ansi) {
  if (ansi != nullptr) HeapFree(GetProcessHeap(), 0, ansi);
}
