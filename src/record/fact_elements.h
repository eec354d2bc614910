// The fixed fact pieces of a record: Version, OSVersion, Date and Locale.
#ifndef ZENTOR_FACT_ELEMENTS_H
#define ZENTOR_FACT_ELEMENTS_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

enum {
  VERSION_ELEMENT_CAPACITY = 64,
  OS_VERSION_ELEMENT_CAPACITY = 128,
  DATE_TEXT_CAPACITY = 128,
  DATE_ELEMENT_CAPACITY = 128,
  LOCALE_ELEMENT_CAPACITY = 64,
};

uint16_t GetNativeArchitecture(void);

void BuildVersionElement(char out[VERSION_ELEMENT_CAPACITY]);

// The OSVersion element for the version the gate read, with the native
// architecture. The gate has queried the version successfully in the same
// call, so it is not asked for again.
void FormatOsVersionElement(const PlatOsVersion* version, char out[OS_VERSION_ELEMENT_CAPACITY]);

// One reading of the local clock gives both the bare date text (the payload's
// key) and the Date element around it.
void BuildDateTexts(char dateText[DATE_TEXT_CAPACITY], char dateElement[DATE_ELEMENT_CAPACITY]);

// The date text for a given local time and base bias (UTC = local + bias).
void FormatDateText(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                    unsigned second, int32_t biasMinutes, char out[DATE_TEXT_CAPACITY]);

void BuildLocaleElement(char out[LOCALE_ELEMENT_CAPACITY]);

#endif
