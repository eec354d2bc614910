// Independent expectations for records: the tests build what a record must
// hold from its facts with the MD5 and RC4 primitives, not with the core.
#pragma once

#include <string>

std::string Md5Hex(const std::string& bytes);
std::string Rc4Hex(const std::string& keyText, const std::string& plain);
std::string XorHex(const std::string& keyText, const std::string& plain);

// Header with the body's SUM, the body, the footer.
std::string WholeRecord(const std::string& body);

// The text between open and close in haystack, or "" when absent.
std::string Between(const std::string& haystack, const std::string& open, const std::string& close);

// Deciphers a record's payload with the key from its own Date element.
std::string DecipherPayload(const std::string& record);

// The UTF-8 of a UTF-16 text, a lone surrogate as U+FFFD: what the record
// must carry for it, worked out here apart from the library.
std::string Utf8Of(const std::u16string& text);
