/*
 * Decodes UTF-8 strictly, one sequence at a time, and builds validation and trimming on top of
 * that. isValidUtf8 walks forward by the length each decode returns. trimUnicodeSpace does the
 * same from the front, then backs up over continuation bytes to decode the last sequence from the
 * end. A length of 0 means invalid bytes and stops either walk.
 */
#include "utf8.h"

namespace vantelmoor::common {

std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point that needs len bytes, indexed by len. C0 80 decodes to 0 with len 2, below
  // 0x80, so the overlong form is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool isValidUtf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = decodeUtf8(s, i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    const std::size_t n = decodeUtf8(s, begin, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Find the start of the last sequence (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp = 0;
    const std::size_t n = decodeUtf8(s, start, cp);
    // A decode shorter than the span means stray bytes follow the sequence. For "x" and a lone
    // 0x85, start backs up to the "x", n is 1 but the span is 2, so nothing is cut.
    if (n != end - start || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace vantelmoor::common
