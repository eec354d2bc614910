#include "record/fact_elements.h"

#include "platform/platform.h"
#include "record/bounded_text.h"

// The library's version comes from the build, which takes it from the
// project's own version.
enum { LIBRARY_VERSION_MAJOR = ZENTOR_VERSION_MAJOR, LIBRARY_VERSION_MINOR = ZENTOR_VERSION_MINOR };

uint16_t GetNativeArchitecture(void) { return plat_native_architecture(); }

void BuildVersionElement(char out[VERSION_ELEMENT_CAPACITY]) {
  text_format(out, VERSION_ELEMENT_CAPACITY, "<Version>%d.%d</Version>", LIBRARY_VERSION_MAJOR,
              LIBRARY_VERSION_MINOR);
  out[VERSION_ELEMENT_CAPACITY - 1] = '\0';
}

void FormatOsVersionElement(const PlatOsVersion* version, char out[OS_VERSION_ELEMENT_CAPACITY]) {
  unsigned architecture = GetNativeArchitecture();
  text_format(out, OS_VERSION_ELEMENT_CAPACITY, "<OSVersion>W.%u.%u.%u.%u.%u.%u</OSVersion>",
              version->major, version->minor, version->build,
              static_cast<unsigned>(version->service_pack_major),
              static_cast<unsigned>(version->service_pack_minor), architecture);
  out[OS_VERSION_ELEMENT_CAPACITY - 1] = '\0';
}

void FormatDateText(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                    unsigned second, int32_t biasMinutes, char out[DATE_TEXT_CAPACITY]) {
  // The offset is the base bias alone: daylight time is never added.
  char sign = biasMinutes > 0 ? '-' : '+';
  int64_t magnitude =
      biasMinutes < 0 ? -static_cast<int64_t>(biasMinutes) : static_cast<int64_t>(biasMinutes);
  text_format(out, DATE_TEXT_CAPACITY, "%04u-%02u-%02uT%02u:%02u:%02u%c%02d:%02d", year, month, day,
              hour, minute, second, sign, static_cast<int>(magnitude / 60),
              static_cast<int>(magnitude % 60));
  out[DATE_TEXT_CAPACITY - 1] = '\0';
}

void BuildDateTexts(char dateText[DATE_TEXT_CAPACITY], char dateElement[DATE_ELEMENT_CAPACITY]) {
  PlatLocalTime now = {};
  plat_local_time(&now);
  int32_t bias = 0;
  if (!plat_zone_bias(&bias)) bias = 0;
  FormatDateText(now.year, now.month, now.day, now.hour, now.minute, now.second, bias, dateText);
  text_format(dateElement, DATE_ELEMENT_CAPACITY, "<Date>%s</Date>", dateText);
  dateElement[DATE_ELEMENT_CAPACITY - 1] = '\0';
}

void BuildLocaleElement(char out[LOCALE_ELEMENT_CAPACITY]) {
  unsigned lcid = plat_default_lcid() & 0xFFFFu;
  text_format(out, LOCALE_ELEMENT_CAPACITY, "<Locale>%u</Locale>", lcid);
  out[LOCALE_ELEMENT_CAPACITY - 1] = '\0';
}
