// UTF-8 to UTF-16 for the texts ktq hands to the library or stores as
// settings, and back for the texts it shows.
#ifndef KTQ_UNICODE_TEXT_H
#define KTQ_UNICODE_TEXT_H

#include <optional>
#include <string>
#include <string_view>

namespace ktq {

// Nothing when the text is not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// Lone surrogates become U+FFFD; empty when the conversion fails.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace ktq

#endif
