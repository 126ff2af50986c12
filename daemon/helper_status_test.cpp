// Decoding the helper's status output: the members it takes, their types,
// and the texts of the decode errors.
#include "helper_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vantelmoor::daemon {
namespace {

// A failing row with errorMentions empty is taken for a syntax error, and its text is compared
// with the JSON parser's own. A new row for a type error must therefore fill errorMentions, or the
// loop reports that the parser accepted the input.
struct DecodeCase {
  const char* name;
  std::string input;
  // A status whose members are all absent is still a success: "{}" wants a present RuntimeStatus
  // with three empty texts, while a broken input wants std::nullopt.
  std::optional<RuntimeStatus> want;  // none: the decode fails
  std::string errorMentions = "";     // for failures that are not syntax errors
};

// An absent text, spelled out because the rows fill RuntimeStatus by position: state, endpoint,
// latest handshake, then the DNS report where there is one.
const std::optional<std::string> kNone;

// The rows pin rules that are easy to break together. Keys such as state and endpoint match with
// case folded, and the long s and the Kelvin sign count as s and k, but the DNS keys match
// exactly. The last duplicate wins, so "connected" then "error" gives "error"; a later null clears
// endpoint yet leaves state. A wrong type fails the decode even if a good duplicate follows.
TEST(DecodeHelperStatus, Table) {
  // configName, configLoaded and measuredAt appear in no wanted status, yet their types are
  // checked. measuredAt takes integers in the int64 range: 9223372036854775807 passes, one more
  // fails, and 1e3 fails although its value is whole. The Kelvin sign's literal is split in two
  // because a hex escape takes every hex digit after it and would swallow the "eA" of "eAt".
  const DecodeCase cases[] = {
      {"full status",
       R"({"configLoaded":true,"configName":"wg","endpoint":"198.51.100.7:51820",
           "latestHandshakeAt":"2026-12-16T13:30:00Z","measuredAt":1765891800000,"state":"connected"})",
       RuntimeStatus{"connected", "198.51.100.7:51820", "2026-12-16T13:30:00Z"}},
      {"only state", R"({"state":"connected"})", RuntimeStatus{"connected", kNone, kNone}},
      {"key STATE", R"({"STATE":"connected"})", RuntimeStatus{"connected", kNone, kNone}},
      {"key State", R"({"State":"connecting"})", RuntimeStatus{"connecting", kNone, kNone}},
      {"key with long s", "{\"\xC5\xBFtate\":\"up\"}", RuntimeStatus{"up", kNone, kNone}},
      {"key with kelvin sign",
       "{\"latestHandsha\xE2\x84\xAA"
       "eAt\":\"t\"}",
       RuntimeStatus{kNone, kNone, "t"}},
      {"key with other non-ASCII letter ignored", "{\"stat\xC3\xA9\":\"x\"}",
       RuntimeStatus{kNone, kNone, kNone}},
      {"escaped key", R"({"st\u0061te":"connected"})", RuntimeStatus{"connected", kNone, kNone}},
      {"later duplicate wins", R"({"state":"connected","STATE":"error"})",
       RuntimeStatus{"error", kNone, kNone}},
      {"exact then folded duplicate", R"({"STATE":"error","state":"connected"})",
       RuntimeStatus{"connected", kNone, kNone}},
      {"empty state is no state", R"({"state":"","endpoint":"e"})",
       RuntimeStatus{kNone, "e", kNone}},
      {"no members", "{}", RuntimeStatus{kNone, kNone, kNone}},
      {"unknown state word carried", R"({"state":"up"})", RuntimeStatus{"up", kNone, kNone}},
      {"null texts absent",
       R"({"configName":null,"endpoint":null,"latestHandshakeAt":null,"state":null,
           "configLoaded":null,"measuredAt":null})",
       RuntimeStatus{kNone, kNone, kNone}},
      {"later null clears a text", R"({"endpoint":"e","endpoint":null,"latestHandshakeAt":"t"})",
       RuntimeStatus{kNone, kNone, "t"}},
      {"later null leaves state", R"({"state":"connected","state":null})",
       RuntimeStatus{"connected", kNone, kNone}},
      {"top-level null", "null", RuntimeStatus{kNone, kNone, kNone}},
      {"white space around", " \n\t{\"state\":\"connected\"}\r\n ",
       RuntimeStatus{"connected", kNone, kNone}},
      {"unknown members of any type",
       R"({"x":{"state":5,"a":[1,{"endpoint":false}]},"y":[true,null],"z":1.5,"state":"connected"})",
       RuntimeStatus{"connected", kNone, kNone}},
      {"the Linux helper's DNS members",
       R"({"state":"connected","dns":"systemd-resolved","dnsRouting":"split",
           "dnsDomains":"corp.test,lab.test"})",
       RuntimeStatus{"connected", kNone, kNone,
                     DnsReport{"systemd-resolved", "split", {"corp.test", "lab.test"}}}},
      {"DNS method without routing is full", R"({"dns":"resolv.conf"})",
       RuntimeStatus{kNone, kNone, kNone, DnsReport{"resolv.conf", "full", {}}}},
      {"DNS members of other types ignored",
       R"({"dns":5,"dnsRouting":["split"],"dnsDomains":{"a":"b"},"state":"connected"})",
       RuntimeStatus{"connected", kNone, kNone}},
      {"DNS routing without a method is no report", R"({"dnsRouting":"split"})",
       RuntimeStatus{kNone, kNone, kNone}},
      {"DNS keys match exactly", R"({"DNS":"resolvconf"})", RuntimeStatus{kNone, kNone, kNone}},
      {"measuredAt limits",
       R"({"measuredAt":9223372036854775807,"measuredAt":-9223372036854775808})",
       RuntimeStatus{kNone, kNone, kNone}},

      {"measuredAt as string", R"({"measuredAt":"1"})", std::nullopt, "measuredAt"},
      {"measuredAt fraction", R"({"measuredAt":1.5})", std::nullopt, "measuredAt"},
      {"measuredAt exponent", R"({"measuredAt":1e3})", std::nullopt, "measuredAt"},
      {"measuredAt above int64", R"({"measuredAt":9223372036854775808})", std::nullopt,
       "measuredAt"},
      {"measuredAt below int64", R"({"measuredAt":-9223372036854775809})", std::nullopt,
       "measuredAt"},
      {"measuredAt bool", R"({"measuredAt":true})", std::nullopt, "measuredAt"},
      {"configLoaded string", R"({"configLoaded":"true"})", std::nullopt, "configLoaded"},
      {"configLoaded number", R"({"configLoaded":1})", std::nullopt, "configLoaded"},
      {"configName bool", R"({"configName":false})", std::nullopt, "configName"},
      {"endpoint number", R"({"endpoint":5})", std::nullopt, "endpoint"},
      {"latestHandshakeAt number", R"({"latestHandshakeAt":1765891800})", std::nullopt,
       "latestHandshakeAt"},
      {"state object", R"({"state":{}})", std::nullopt, "state"},
      {"state array", R"({"state":["connected"]})", std::nullopt, "state"},
      {"folded key wrong type", R"({"Endpoint":1})", std::nullopt, "endpoint"},
      {"wrong type then good duplicate", R"({"state":1,"state":"connected"})", std::nullopt,
       "state"},
      {"top-level array", R"([{"state":"connected"}])", std::nullopt, "array"},
      {"top-level string", R"("connected")", std::nullopt, "string"},
      {"top-level number", "5", std::nullopt, "number"},
      {"top-level bool", "true", std::nullopt, "bool"},

      {"empty", "", std::nullopt},
      {"white space only", " \n", std::nullopt},
      {"unterminated", R"({"state":"connected")", std::nullopt},
      {"missing value", R"({"state":})", std::nullopt},
      {"single quotes", "{'state':'connected'}", std::nullopt},
      {"trailing garbage", R"({"state":"connected"} x)", std::nullopt},
      {"second value", "{}{}", std::nullopt},
      {"trailing comma", R"({"state":"connected",})", std::nullopt},
      {"invalid UTF-8", "{\"state\":\"\xFF\"}", std::nullopt},
      {"syntax error wins over type error", R"({"measuredAt":"x",})", std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    // Adds the row's name to each failure below; the loop's line numbers are the same for all
    // rows.
    SCOPED_TRACE(c.name);
    RuntimeResult r = decodeHelperStatus(c.input);
    if (c.want) {
      EXPECT_FALSE(r.err) << r.err.text();
      // Compares the whole optional, so a missing status shows as a mismatch and is never
      // dereferenced.
      EXPECT_EQ(r.status, c.want);
      continue;
    }
    EXPECT_FALSE(r.status);
    // Unlike the EXPECT checks, this one leaves the test function when it fails, so the rows after
    // it do not run.
    ASSERT_TRUE(r.err);
    if (!c.errorMentions.empty()) {
      // The search is case-sensitive: the row with the key "Endpoint" looks for "endpoint", so the
      // error has to give the member's own spelling and not the input's.
      EXPECT_NE(r.err.text().find(c.errorMentions), std::string::npos) << r.err.text();
      continue;
    }
    // Syntax errors carry the JSON parser's own text, unchanged.
    std::string parserText;
    // The expected text comes from parsing the same input here, not from a literal, so the check
    // holds when the library words its messages differently.
    try {
      nlohmann::json doc = nlohmann::json::parse(c.input);
      ADD_FAILURE() << "the parser accepted " << doc.dump();
    } catch (const nlohmann::json::parse_error& e) {
      // Copied into a string because the exception, and the text what() points to, end with the
      // handler.
      parserText = e.what();
    }
    EXPECT_EQ(r.err.text(), parserText);
  }
}

}  // namespace
}  // namespace vantelmoor::daemon
