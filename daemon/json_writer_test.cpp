/*
 * Pins the exact bytes of the JSON encoder, because a comparison of text catches changes in member
 * order, spacing, escapes and the closing line feed that parsing would hide. String cases go
 * through jsonString, which returns one encoded literal. Record cases fill an object and compare
 * the whole result of encodeJSON, except for one that searches for a single member. One test hands
 * the output to nlohmann::json instead, so that an independent parser also judges the escapes.
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vantelmoor::daemon {
namespace {

// appendJSONString adds to what out already holds, so starting from an empty string leaves just
// the literal, with its quotes.
std::string jsonString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

struct EscapeCase {
  const char* what;
  std::string in;
  std::string want;  // without the surrounding quotes
};

TEST(JSONString, Escapes) {
  const std::vector<EscapeCase> cases = {
      {"plain", "abc XYZ 09 ~", "abc XYZ 09 ~"},
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short forms", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {"other controls lower-case hex", std::string("\x00\x01\x1f\x0b", 4),
       "\\u0000\\u0001\\u001f\\u000b"},
      {"DEL as is", "\x7f", "\x7f"},
      {"html characters", "<a href='x'>&</a>", "\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e"},
      {"slash as is", "a/b", "a/b"},
      {"valid non-ASCII as is", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"neighbours of the separators as is", "\xe2\x80\xa7\xe2\x80\xaa",
       "\xe2\x80\xa7\xe2\x80\xaa"},
      {"lone continuation byte", "a\x80z", "a\\ufffdz"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"overlong two-byte slash", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"truncated sequence then ASCII",
       "\xe2\x82"
       "A",
       "\\ufffd\\ufffdA"},
      {"truncated at the end", "ok\xf0\x9f\x98", "ok\\ufffd\\ufffd\\ufffd"},
      {"bad byte inside a sequence", "\xe2(\xa1", "\\ufffd(\\ufffd"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonString(c.in), "\"" + c.want + "\"");
  }
}

TEST(JSONString, OutputIsValidJSONThatRoundTripsValidText) {
  // The text must be valid UTF-8 to come back unchanged: an invalid byte would return as U+FFFD.
  const std::string text = "line\none \"q\" <&> \xe2\x80\xa8 \xc3\xa9\x01";
  const auto parsed = nlohmann::json::parse(jsonString(text));
  EXPECT_EQ(parsed.get<std::string>(), text);
}

// Members not set here, state among them, show the defaults of WireGuardStatus, so a changed
// default there fails this test too.
TEST(JSONEncode, StatusRecordWithAbsentOptionals) {
  WireGuardStatus s;
  s.interfaceName = "vantelmoor";
  s.runtime = "network-extension";
  s.measuredAt = 1700000000123;
  EXPECT_EQ(encodeJSON(s),
            "{\"state\":\"disconnected\",\"configLoaded\":false,\"configName\":null,"
            "\"interfaceName\":\"vantelmoor\",\"runtime\":\"network-extension\","
            "\"runtimeAvailable\":false,\"endpoint\":null,\"latestHandshakeAt\":null,"
            "\"lastError\":null,\"measuredAt\":1700000000123}\n");
}

TEST(JSONEncode, StatusRecordWithEveryMemberSet) {
  WireGuardStatus s;
  s.state = "error";
  s.configLoaded = true;
  s.configName = "office";
  s.interfaceName = "wg<0>";
  s.runtime = "network-extension";
  s.runtimeAvailable = true;
  s.endpoint = "203.0.113.5:51820";
  s.latestHandshakeAt = "2024-01-02T03:04:05Z";
  s.lastError = "Failed to persist WireGuard config: permission denied";
  s.measuredAt = -5;
  EXPECT_EQ(encodeJSON(s),
            "{\"state\":\"error\",\"configLoaded\":true,\"configName\":\"office\","
            "\"interfaceName\":\"wg\\u003c0\\u003e\",\"runtime\":\"network-extension\","
            "\"runtimeAvailable\":true,\"endpoint\":\"203.0.113.5:51820\","
            "\"latestHandshakeAt\":\"2024-01-02T03:04:05Z\","
            "\"lastError\":\"Failed to persist WireGuard config: permission denied\","
            "\"measuredAt\":-5}\n");
}

TEST(JSONEncode, EmptyOptionalIsAStringNotNull) {
  WireGuardStatus s;
  // An optional holding "" has a value and so is written as a string; null stands just for one
  // without a value.
  s.endpoint = "";
  EXPECT_NE(encodeJSON(s).find("\"endpoint\":\"\","), std::string::npos);
}

TEST(JSONEncode, OkAndErrorObjects) {
  EXPECT_EQ(encodeJSON(OkObject{}), "{\"ok\":true}\n");
  EXPECT_EQ(encodeJSON(ErrorObject{"invalid JSON body"}), "{\"error\":\"invalid JSON body\"}\n");
}

}  // namespace
}  // namespace vantelmoor::daemon
