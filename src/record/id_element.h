#ifndef ZENTOR_ID_ELEMENT_H
#define ZENTOR_ID_ELEMENT_H

#include <stddef.h>

enum { ID_ELEMENT_CAPACITY = 128 };

struct SettingsKey;

// Fills out with <ID>identifier</ID> from the "guid" setting of a settings
// key the caller opened. The identifier is XML-escaped, each character XML
// 1.0 forbids becomes U+FFFD, and it is cut at a character boundary so that
// the element always closes within the buffer; empty tags when no
// identifier is stored or it cannot be converted.
void BuildIdElement(const struct SettingsKey* settings, char out[ID_ELEMENT_CAPACITY]);

// The element for an identifier already in UTF-8.
void FormatIdElement(const char* identifier, char out[ID_ELEMENT_CAPACITY]);

#endif
