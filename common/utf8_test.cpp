#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vantelmoor::common {
namespace {

struct DecodeCase {
  std::string bytes;
  std::size_t length;  // 0: not valid UTF-8
  char32_t cp;
};

TEST(DecodeUtf8, AcceptsExactlyTheShortestFormsOfScalarValues) {
  const DecodeCase cases[] = {
      {"a", 1, U'a'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x80\xA8", 3, 0x2028},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xE0\x80\xAF", 0, 0},      // overlong "/"
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\x80", 0, 0},              // a stray continuation byte
      {"\xE2\x80", 0, 0},          // truncated
      {"\xC3(", 0, 0},             // not followed by a continuation byte
      {"\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decodeUtf8(c.bytes, 0, cp), c.length) << testing::PrintToString(c.bytes);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(TrimUnicodeSpace, TrimsWhiteSpaceOfEveryKindButNeverInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\x8Ax y\xE2\x80\xA9", "x y"},  // hair space, paragraph separator
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},               // zero-width space is not white space
      {"x\x85", "x\x85"},  // a lone byte 0x85 is not U+0085
      {"\xA0"
       " x",
       "\xA0"
       " x"},                        // a stray continuation byte stops the trim
      {"x \xE2\x80", "x \xE2\x80"},  // so does a truncated sequence at the end
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trimUnicodeSpace(in), out) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace vantelmoor::common
