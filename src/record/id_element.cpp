#include "record/id_element.h"

#include <stdint.h>
#include <string.h>

#include "gate/collection_gate.h"
#include "gate/settings_key.h"
#include "platform/platform.h"
#include "record/bounded_text.h"
#include "record/utf8_text.h"

// The "guid" value is read into ID_VALUE_BYTES bytes, and at most its first
// ID_TEXT_UNITS_MAX UTF-16 units are used.
enum {
  ID_VALUE_BYTES = 512,
  ID_VALUE_UNITS = ID_VALUE_BYTES / 2,
  ID_TEXT_UNITS_MAX = 255,
};

static const char kStartTag[] = "<ID>";
static const char kEndTag[] = "</ID>";

// U+FFFD, which stands for every character a record cannot hold.
static const char kReplacement[] = "\xEF\xBF\xBD";

static bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at text, with its code point
// in *code; 0 when the bytes there are ill-formed (overlong forms, encoded
// surrogates and values above U+10FFFF included).
static size_t utf8_character(const unsigned char* text, uint32_t* code) {
  unsigned char lead = text[0];
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0) return 0;
  uint32_t value = lead & (0x7F >> length);
  for (size_t n = 1; n < length; ++n) {
    if (!is_continuation(text[n])) return 0;  // also stops at the terminator
    value = (value << 6) | (text[n] & 0x3F);
  }
  static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  *code = value;
  return length;
}

// Characters XML 1.0 allows: tab, line feed, carriage return, U+0020 to
// U+D7FF, U+E000 to U+FFFD and U+10000 up.
static bool xml_allows(uint32_t code) {
  if (code < 0x20) return code == 0x09 || code == 0x0A || code == 0x0D;
  return code != 0xFFFE && code != 0xFFFF;
}

static const char* xml_escape(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return nullptr;
  }
}

void FormatIdElement(const char* identifier, char out[ID_ELEMENT_CAPACITY]) {
  const size_t budget = ID_ELEMENT_CAPACITY - 1 - (sizeof kStartTag - 1) - (sizeof kEndTag - 1);
  const unsigned char* text = reinterpret_cast<const unsigned char*>(identifier);
  char content[ID_ELEMENT_CAPACITY] = {0};
  size_t used = 0;
  size_t i = 0;
  while (text[i] != '\0') {
    // Each character goes in whole, escaped or replaced, or not at all.
    uint32_t code = 0;
    size_t length = utf8_character(text + i, &code);
    const char* piece = xml_escape(identifier[i]);
    if (piece == nullptr && (length == 0 || !xml_allows(code))) {
      piece = kReplacement;
      if (length == 0) length = 1;  // one U+FFFD for each ill-formed byte
    }
    size_t take = piece != nullptr ? strlen(piece) : length;
    if (used + take > budget) break;
    memcpy(content + used, piece != nullptr ? piece : identifier + i, take);
    used += take;
    i += length;
  }
  text_copy(out, ID_ELEMENT_CAPACITY, kStartTag);
  text_append(out, ID_ELEMENT_CAPACITY, content);
  text_append(out, ID_ELEMENT_CAPACITY, kEndTag);
  out[ID_ELEMENT_CAPACITY - 1] = '\0';
}

// Reads "guid" as UTF-16 text of at most 255 units; empty when the key did
// not open, or the value is missing or larger than the value buffer.
static void read_identifier(const SettingsKey* settings, zchar value[ID_VALUE_UNITS]) {
  memset(value, 0, ID_VALUE_BYTES);
  if (settings->opened != PLAT_SETTING_OK) return;
  uint32_t size = 0;
  if (plat_settings_read(settings->key, kGuidValue, value, ID_VALUE_BYTES, &size) !=
      PLAT_SETTING_OK)
    memset(value, 0, ID_VALUE_BYTES);
  value[ID_TEXT_UNITS_MAX] = 0;
}

void BuildIdElement(const SettingsKey* settings, char out[ID_ELEMENT_CAPACITY]) {
  zchar value[ID_VALUE_UNITS];
  read_identifier(settings, value);
  memset(out, 0, ID_ELEMENT_CAPACITY);
  // An identifier that cannot be converted gives the empty piece, so that
  // the record still holds all of its elements.
  char* identifier = WideToUtf8(value);
  FormatIdElement(identifier != nullptr ? identifier : "", out);
  plat_heap_free(identifier);
}
