// Bytes as upper-case hex digits, the form records and settings show them in.
#ifndef KTQ_HEX_TEXT_H
#define KTQ_HEX_TEXT_H

#include <string>
#include <string_view>

namespace ktq {

std::string upper_hex(std::string_view bytes);
void append_upper_hex(std::string& out, std::string_view bytes);

}  // namespace ktq

#endif
