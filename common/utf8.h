// UTF-8 decoding and the Unicode white-space trim.
//
// Hand-written: the standard library has no UTF-8 decoder (std::codecvt is
// deprecated and throws), and these need exactly the strict rules below.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantelmoor::common {

// Decodes the UTF-8 sequence starting at s[i] (i < s.size()). Returns its
// length (1 to 4) and stores the code point in cp; returns 0 when the bytes
// there are not valid UTF-8: a stray continuation byte, a truncated
// sequence, an overlong form, an encoded surrogate or anything above
// U+10FFFF.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// Whether every byte of s belongs to a valid UTF-8 sequence (decodeUtf8's
// rules).
bool isValidUtf8(std::string_view s);

// Whether c has the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);

// s without Unicode white space at either end; invalid UTF-8 is never
// trimmed.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace vantelmoor::common
