// The import body decoder: the JSON members it takes, duplicates, nulls,
// escapes and bodies it refuses.
#include "import_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantelmoor::daemon {
namespace {

// ---- import body ----

struct DecodeCase {
  // Becomes the suffix of the test's name, so it must be unique and hold just letters, digits or
  // underscores, or GoogleTest rejects the suite.
  const char* label;
  std::string body;
  // When false, content and name are not looked at: the test returns before comparing them.
  bool ok;
  std::string content;
  std::string name;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. Failures then show the label instead of a dump of the object's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, Decodes) {
  const DecodeCase& c = GetParam();
  std::optional<ImportConfigRequest> r = decodeImportRequest(c.body);
  ASSERT_EQ(r.has_value(), c.ok);
  // A body that is rightly refused also passes the assertion above, and then r holds nothing to
  // compare.
  if (!r) return;
  EXPECT_EQ(r->content, c.content);
  EXPECT_EQ(r->name, c.name);
}

// Builds a body whose deepest point is exactly depth levels down: the outer object is one level,
// the arrays are the other depth - 1. nested(10000) opens 9999 arrays and must decode;
// nested(10001) opens 10000 and must be refused. The depth must be at least 2: with 1, "x" has no
// value and the body is malformed for another reason.
std::string nested(int depth) {
  return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         R"(,"content":"c"})";
}

std::vector<DecodeCase> decodeCases() {
  return {
      {"Plain", R"({"content":"c","name":"n"})", true, "c", "n"},
      {"CapitalisedKeys", R"({"Name":"n","Content":"c"})", true, "c", "n"},
      {"UpperCaseKeys", R"({"CONTENT":"c","nAmE":"n"})", true, "c", "n"},
      {"MissingMembers", R"({})", true, "", ""},
      {"NullBody", "null", true, "", ""},
      {"NullBodyWithSpace", " \r\n\tnull ", true, "", ""},
      {"NullMember", R"({"content":null,"name":"n"})", true, "", "n"},
      {"NullKeepsEarlierValue", R"({"content":"a","content":null})", true, "a", ""},
      {"LaterDuplicateWins", R"({"content":"a","content":"b"})", true, "b", ""},
      {"LaterFoldedDuplicateWins", R"({"content":"a","Content":"b"})", true, "b", ""},
      {"LaterExactDuplicateWins", R"({"Content":"a","content":"b"})", true, "b", ""},
      {"UnknownMembersIgnored",
       R"({"x":{"content":5,"y":[1,{"name":true}]},"z":[null,false,-1.5e3],"content":"c"})", true,
       "c", ""},
      {"KeysThatOnlyLookAlike", R"({"content ":"a","cont\u0435nt":"b","names":"c"})", true, "", ""},
      {"EscapedKey", R"({"\u0063ontent":"c"})", true, "c", ""},
      {"HugeNumberInUnknownMember",
       R"({"x":1e999,"y":123456789012345678901234567890,"content":"c"})", true, "c", ""},
      {"TrailingText", R"({"content":"c"} trailing garbage {)", true, "c", ""},
      {"TrailingSecondValue", R"({"content":"c"}{"content":"d"})", true, "c", ""},
      {"TrailingInvalidUtf8", "{\"content\":\"c\"}\xFF\xFE", true, "c", ""},
      {"NullThenText", "nullx", true, "", ""},
      {"StringEscapes", R"({"content":"a\n\t\"\\\/\u00e9"})", true, "a\n\t\"\\/\xC3\xA9", ""},
      {"InvalidUtf8Replaced", "{\"content\":\"a\xFF\xC3(b\"}", true, "a\xEF\xBF\xBD\xEF\xBF\xBD(b",
       ""},
      {"EncodedSurrogateReplaced", "{\"content\":\"\xED\xA0\x80\"}", true,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"LoneSurrogateEscapesReplaced", R"({"content":"\ud800x\udc00\ud800\ud800"})", true,
       "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"SurrogatePair", R"({"content":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80", ""},
      {"DeepestNesting", nested(10000), true, "c", ""},
      // Refused.
      {"Empty", "", false, "", ""},
      {"OnlySpace", "  \n", false, "", ""},
      {"Array", "[]", false, "", ""},
      {"Number", "42", false, "", ""},
      {"String", R"("content")", false, "", ""},
      {"True", "true", false, "", ""},
      {"NumericContent", R"({"content":5})", false, "", ""},
      {"ObjectName", R"({"Name":{}})", false, "", ""},
      {"ArrayContent", R"({"CONTENT":["c"]})", false, "", ""},
      {"BoolContentAfterString", R"({"content":"c","content":false})", false, "", ""},
      {"Truncated", R"({"content":"c")", false, "", ""},
      {"TrailingComma", R"({"content":"c",})", false, "", ""},
      {"SingleQuotes", R"({'content':'c'})", false, "", ""},
      {"LeadingZero", R"({"x":01,"content":"c"})", false, "", ""},
      {"BareMinus", R"({"x":-,"content":"c"})", false, "", ""},
      {"ControlCharInString", "{\"content\":\"a\tb\"}", false, "", ""},
      {"BadEscape", R"({"content":"\x"})", false, "", ""},
      {"ByteOrderMark", "\xEF\xBB\xBF{}", false, "", ""},
      {"Comment", "/* c */ {}", false, "", ""},
      {"TooDeep", nested(10001), false, "", ""},
  };
}

// The label gives names such as Cases/DecodeTable.Decodes/Plain, so a single case can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeTable, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The library's {"name": string} bodies: the import's rules, and the name
// must be there as a string.
TEST(DecodeNameRequest, NeedsANameString) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"name":"home"})", "home"},
      {R"({"NAME":"home","content":"x","other":[1]} and more)", "home"},
      {R"({"name":"a","name":"b"})", "b"},
      {R"({"name":""})", ""},
      {R"({"name":"\u00e9\ud800"})", "\xC3\xA9\xEF\xBF\xBD"},
      {R"({"name":"home","content":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"name":null})", std::nullopt},
      {R"({"name":5})", std::nullopt},
      {R"(["home"])", std::nullopt},
      {R"("home")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    // One test runs the whole table, so the body is printed to tell which case failed, and EXPECT
    // lets the later ones still run.
    EXPECT_EQ(decodeNameRequest(body), want) << body;
  }
}

}  // namespace
}  // namespace vantelmoor::daemon
