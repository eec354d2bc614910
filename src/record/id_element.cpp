#include "record/id_element.h"

#include <string.h>

#include "gate/settings_key.h"
#include "platform/platform.h"
#include "record/bounded_text.h"
#include "record/utf8_text.h"

enum {
  ID_VALUE_BYTES = 512,
  ID_TEXT_UNITS_MAX = 255,
};

static const char kStartTag[] = "<ID>";
static const char kEndTag[] = "</ID>";

// The bytes that one UTF-8 character starting with lead takes.
static size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

static const char* xml_escape(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

void FormatIdElement(char out[ID_ELEMENT_CAPACITY], const char* identifier) {
  const size_t budget = ID_ELEMENT_CAPACITY - 1 - (sizeof kStartTag - 1) -
                        (sizeof kEndTag - 1);
  char content[ID_ELEMENT_CAPACITY] = {0};
  size_t used = 0;
  size_t i = 0;
  while (identifier[i] != '\0') {
    const char* escape = xml_escape(identifier[i]);
    size_t take = escape != nullptr ? strlen(escape)
                                    : utf8_sequence_length(
                                          static_cast<unsigned char>(identifier[i]));
    if (used + take > budget) break;
    if (escape != nullptr) {
      memcpy(content + used, escape, take);
      i += 1;
    } else {
      size_t n = 0;
      while (n < take && identifier[i + n] != '\0') ++n;
      if (n < take) break;  // a sequence cut short by the terminator
      memcpy(content + used, identifier + i, take);
      i += take;
    }
    used += take;
  }
  text_copy(out, ID_ELEMENT_CAPACITY, kStartTag);
  text_append(out, ID_ELEMENT_CAPACITY, content);
  text_append(out, ID_ELEMENT_CAPACITY, kEndTag);
  out[ID_ELEMENT_CAPACITY - 1] = '\0';
}

// Reads "guid" as UTF-16 text of at most 255 units; empty when it is missing
// or larger than the value buffer.
static void read_identifier(zchar value[ID_VALUE_BYTES / 2]) {
  memset(value, 0, ID_VALUE_BYTES);
  PlatSettings* key = nullptr;
  if (plat_settings_open(kSettingsKeyPath, &key) != PLAT_SETTING_OK) return;
  uint32_t size = 0;
  if (plat_settings_read(key, kGuidValue, value, ID_VALUE_BYTES, &size) !=
      PLAT_SETTING_OK)
    memset(value, 0, ID_VALUE_BYTES);
  plat_settings_close(key);
  value[ID_TEXT_UNITS_MAX] = 0;
}

void BuildIdElement(char out[ID_ELEMENT_CAPACITY]) {
  zchar value[ID_VALUE_BYTES / 2];
  read_identifier(value);
  memset(out, 0, ID_ELEMENT_CAPACITY);
  char* identifier = WideToUtf8(value);
  if (identifier == nullptr) return;
  FormatIdElement(out, identifier);
  plat_heap_free(identifier);
}
