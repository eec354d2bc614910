#include "unicode_text.h"

#include <unicode/ustring.h>

#include <climits>

namespace ktq {

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  if (text.size() > INT32_MAX) return std::nullopt;
  auto length = static_cast<int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, text.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string wide(static_cast<size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units, nullptr, text.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return wide;
}

std::string utf16_to_utf8(std::u16string_view text) {
  if (text.size() > INT32_MAX) return std::string();
  auto units = static_cast<int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(nullptr, 0, &length, text.data(), units, 0xFFFD, nullptr, &status);
  std::string out(static_cast<size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, nullptr, text.data(), units, 0xFFFD, nullptr, &status);
  return U_FAILURE(status) ? std::string() : out;
}

}  // namespace ktq
