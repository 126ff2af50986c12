// The one escaping function in each of its styles, over the characters that
// decide between them.
#include "common/text_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantelmoor::common {
namespace {

// UTF-8 of one code point.
std::string utf8(char32_t cp) {
  // Neither surrogates nor values above U+10FFFF are rejected here, so callers must pass real code
  // points; the cases below spell malformed input as raw bytes instead.
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes, five bits then six: U+009B gives C2 9B.
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes, split 4+6+6 bits: U+202E gives E2 80 AE.
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Four bytes, split 3+6+6+6 bits: U+1F512 gives F0 9F 94 92.
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(TextEscape, HiddenAndControlCharactersAreNamedAndVisibleOnesAreNot) {
  // Several values sit on the edge of a table range (0x7F and 0xA0, 0x2000 and 0x200F, 0xE007F),
  // where an off-by-one in the binary search would show.
  const std::vector<char32_t> hidden = {
      0x00,   0x1B,    0x7F,    0x80,    0x9B,    0x9F,     0xA0,   0xAD,   0x061C,
      0x180E, 0x200B,  0x200C,  0x200D,  0x200E,  0x200F,   0x2028, 0x2029, 0x202A,
      0x202E, 0x2060,  0x2066,  0x2067,  0x2068,  0x2069,   0xFEFF, 0x3164, 0xE000,
      0xFFF9, 0xE0001, 0xE0041, 0xE007F, 0xF0000, 0x10FFFD, 0x3000, 0x2000, 0x115F};
  // Some of these lie one past the end of a hidden range: 0xA1 after 0xA0, 0x2030 after 0x202F,
  // 0x2070 after 0x206F, 0x1D17B after 0x1D17A, 0xE0080 after 0xE007F.
  const std::vector<char32_t> visible = {'a',    ' ',    '~',     0xA1,   0xE9,    0x0627,
                                         0x05D0, 0x20AC, 0x2030,  0xFE0F, 0x1F512, 0x4E2D,
                                         0xFFFD, 0x2070, 0x1D17B, 0xE0080};
  // The cast is needed because C++20 deletes stream output of char32_t to a narrow stream.
  for (char32_t cp : hidden)
    EXPECT_TRUE(isHiddenOrControl(cp)) << std::hex << static_cast<unsigned>(cp);
  for (char32_t cp : visible)
    EXPECT_FALSE(isHiddenOrControl(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(TextEscape, EachStyleWritesItsEscapes) {
  struct TestCase {
    // A std::string rather than a char pointer, so that the last case can hold a NUL byte with its
    // length.
    std::string in;
    std::string json, terminalJson, quoted, terminal;
  };
  // Each row is the input, then the results in the struct's order. The surrogate pair for U+E0041:
  // less 0x10000 it is 0xD0041, whose upper bits 0x340 give d800 + 340 = db40 and whose low ten
  // bits 0x41 give dc41. ED A0 80 would encode a surrogate, so decoding fails at each byte in turn
  // and yields three escapes, not one.
  const std::vector<TestCase> cases = {
      {"plain b\xC3\xBCro \xE2\x82\xAC", "plain b\xC3\xBCro \xE2\x82\xAC",
       "plain b\xC3\xBCro \xE2\x82\xAC", "plain b\xC3\xBCro \xE2\x82\xAC",
       "plain b\xC3\xBCro \xE2\x82\xAC"},
      {"\"q\\", "\\\"q\\\\", "\\\"q\\\\", "\\\"q\\\\", "\"q\\"},
      {"\n\t\r\b\f", "\\n\\t\\r\\b\\f", "\\n\\t\\r\\b\\f", "\\n\\t\\r\\b\\f",
       "\\x0a\\x09\\x0d\\x08\\x0c"},
      {"\a\v\x1b", "\\u0007\\u000b\\u001b", "\\u0007\\u000b\\u001b", "\\a\\v\\x1b",
       "\\x07\\x0b\\x1b"},
      {"\x7f", "\x7f", "\\u007f", "\\x7f", "\\x7f"},
      {utf8(0x9B), utf8(0x9B), "\\u009b", "\\u009b", "\\u009b"},
      {"<&>", "\\u003c\\u0026\\u003e", "<&>", "<&>", "<&>"},
      {utf8(0x2028) + utf8(0x2029), "\\u2028\\u2029", "\\u2028\\u2029", "\\u2028\\u2029",
       "\\u2028\\u2029"},
      // Bidirectional overrides and isolates, zero-width characters, BOM.
      {"a" + utf8(0x202E) + "gpj.exe", "a" + utf8(0x202E) + "gpj.exe", "a\\u202egpj.exe",
       "a\\u202egpj.exe", "a\\u202egpj.exe"},
      {utf8(0x2066) + utf8(0x200B) + utf8(0xFEFF) + utf8(0x061C),
       utf8(0x2066) + utf8(0x200B) + utf8(0xFEFF) + utf8(0x061C), "\\u2066\\u200b\\ufeff\\u061c",
       "\\u2066\\u200b\\ufeff\\u061c", "\\u2066\\u200b\\ufeff\\u061c"},
      // Above U+FFFF: a surrogate pair in JSON, \U elsewhere.
      {utf8(0xE0041), utf8(0xE0041), "\\udb40\\udc41", "\\U000e0041", "\\U000e0041"},
      {utf8(0x1F512), utf8(0x1F512), utf8(0x1F512), utf8(0x1F512), utf8(0x1F512)},
      // Bytes that are not valid UTF-8, one escape each.
      {"a\x9b\xC0\x80z", "a\\ufffd\\ufffd\\ufffdz", "a\\ufffd\\ufffd\\ufffdz", "a\\x9b\\xc0\\x80z",
       "a\\x9b\\xc0\\x80z"},
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd", "\\ufffd\\ufffd\\ufffd", "\\xed\\xa0\\x80",
       "\\xed\\xa0\\x80"},
      {std::string("\0", 1), "\\u0000", "\\u0000", "\\x00", "\\x00"},
  };
  for (const auto& c : cases) {
    // The same input goes through all four styles, and EXPECT lets the remaining ones run after a
    // mismatch.
    EXPECT_EQ(escaped(c.in, kJsonAnswerStyle), c.json) << c.in;
    EXPECT_EQ(escaped(c.in, kTerminalJsonStyle), c.terminalJson) << c.in;
    EXPECT_EQ(escaped(c.in, kQuotedArgumentStyle), c.quoted) << c.in;
    EXPECT_EQ(escaped(c.in, kTerminalTextStyle), c.terminal) << c.in;
  }
}

}  // namespace
}  // namespace vantelmoor::common
