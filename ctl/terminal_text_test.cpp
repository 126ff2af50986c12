// What vantelmoorctl lets through to a terminal, byte by byte, and the
// pieces of its client that decide what it accepts from a daemon.
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_client.h"

namespace vantelmoor::ctl {
namespace {

std::string hex(unsigned v, const char* format) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// No byte a terminal acts on: C0, DEL, the C1 range's UTF-8 form, and no
// lone byte of 0x80 and above (an 8-bit terminal's C1).
void expectInert(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    EXPECT_FALSE(c < 0x20 || c == 0x7F) << "byte " << hex(c, "%02x") << " in " << text;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      EXPECT_FALSE(next >= 0x80 && next <= 0x9F) << "C1 " << hex(next, "%02x");
    }
  }
}

TEST(TerminalText, EveryControlCharacterBecomesAVisibleEscape) {
  struct TestCase {
    std::string in;
    std::string out;
  };
  std::vector<TestCase> cases;
  for (unsigned b = 0; b < 0x20; ++b) {
    cases.push_back({std::string("a") + static_cast<char>(b) + "b", "a" + hex(b, "\\x%02x") + "b"});
  }
  cases.push_back(
      {"a\x7f"
       "b",
       "a\\x7fb"});
  for (unsigned cp = 0x80; cp <= 0x9F; ++cp) {  // C1 as UTF-8: C2 80 .. C2 9F
    cases.push_back(
        {std::string("a\xC2") + static_cast<char>(cp) + "b", "a" + hex(cp, "\\u%04x") + "b"});
  }
  for (unsigned b = 0x80; b <= 0xFF; ++b) {  // lone bytes: never valid UTF-8 on their own
    cases.push_back({std::string("a") + static_cast<char>(b) + "b", "a" + hex(b, "\\x%02x") + "b"});
  }
  // Valid text passes; sequences that only look like UTF-8 do not.
  cases.push_back({"office b\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x94\x92",
                   "office b\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x94\x92"});
  // Characters that hide or reorder text are escaped too: no-break space,
  // bidirectional overrides and isolates, zero-width ones, BOM, tags.
  cases.push_back({"\xC2\xA0nbsp", "\\u00a0nbsp"});
  cases.push_back({"invoice\u202Efdp.exe", "invoice\\u202efdp.exe"});
  cases.push_back({"\u2066a\u2069\u200Bb\u200F\uFEFF\u061C\u2028\U000E0041",
                   "\\u2066a\\u2069\\u200bb\\u200f\\ufeff\\u061c\\u2028\\U000e0041"});
  cases.push_back({"\xC0\x9B", "\\xc0\\x9b"});                    // overlong ESC-like
  cases.push_back({"\xE0\x80\x9B", "\\xe0\\x80\\x9b"});           // overlong
  cases.push_back({"\xED\xA0\x80", "\\xed\\xa0\\x80"});           // a surrogate
  cases.push_back({"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"});  // above U+10FFFF
  cases.push_back({"\xE2\x82", "\\xe2\\x82"});                    // cut short
  cases.push_back({"\x1b]0;owned\x07\x1b[2J\r", "\\x1b]0;owned\\x07\\x1b[2J\\x0d"});
  for (const auto& c : cases) {
    const std::string got = terminalSafe(c.in);
    EXPECT_EQ(got, c.out);
    expectInert(got);
  }
}

TEST(TerminalText, JsonIsReencodedWithEveryControlCharacterEscaped) {
  std::string all;
  for (unsigned b = 1; b < 0x20; ++b) all.push_back(static_cast<char>(b));
  all += "\x7f";
  for (unsigned cp = 0x80; cp <= 0x9F; ++cp) all += std::string("\xC2") + static_cast<char>(cp);
  all += "b\xC3\xBCro";
  all += "\u202E\u2066\u200B\u2028\uFEFF\U000E0041";
  const nlohmann::json value = {
      {"configName", all}, {"lastError", std::string("x\0y", 3)}, {all, 1}};
  const std::string out = terminalJson(value);
  expectInert(out);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(out), value);  // the same value, only escaped
  EXPECT_NE(out.find("\\u001b"), std::string::npos) << out;
  EXPECT_NE(out.find("\\u009b"), std::string::npos) << out;
  EXPECT_NE(out.find("\\u007f"), std::string::npos) << out;
  EXPECT_NE(out.find("b\xC3\xBCro"), std::string::npos) << out;  // readable text stays so
  for (const char* escape :
       {"\\u202e", "\\u2066", "\\u200b", "\\u2028", "\\ufeff", "\\udb40\\udc41"}) {
    EXPECT_NE(out.find(escape), std::string::npos) << escape << " in " << out;
  }
  // Members keep their order in the ordered form.
  const auto ordered = nlohmann::ordered_json::parse(R"({"name":"a\u202e","active":true})");
  EXPECT_EQ(terminalJson(ordered), R"({"name":"a\u202e","active":true})");
  // Invalid UTF-8 is replaced, never passed on.
  const std::string bad = terminalJson(nlohmann::json{{"k", "a\x9b[2Jb"}});
  expectInert(bad);
  EXPECT_EQ(bad.find('\x9b'), std::string::npos);
}

TEST(CtlEventStream, LinesAndEventsBeyondTheLimitStopTheParser) {
  struct TestCase {
    const char* what;
    std::string input;
    bool tooLarge;
  };
  const std::string big(2000, 'x');
  const std::vector<TestCase> cases = {
      {"one long data line", "event: status\ndata: " + big, true},
      {"a line without end", big, true},
      {"a long comment", ":" + big + "\n", true},
      {"many data lines",
       [&] {
         std::string s = "event: status\n";
         for (int i = 0; i < 100; ++i) s += "data: " + std::string(20, 'y') + "\n";
         return s;
       }(),
       true},
      {"events within the limit", "event: status\ndata: " + std::string(900, 'z') + "\n\n", false},
  };
  for (const auto& c : cases) {
    int events = 0;
    EventStreamParser p(
        [&](const std::string&, const std::string&) {
          ++events;
          return true;
        },
        1000);
    // Byte by byte, as a trickling daemon would send it.
    bool ok = true;
    for (char ch : c.input) ok = ok && p.feed(&ch, 1);
    EXPECT_EQ(p.tooLarge(), c.tooLarge) << c.what;
    EXPECT_EQ(ok, !c.tooLarge) << c.what;
    EXPECT_EQ(events, c.tooLarge ? 0 : 1) << c.what;
  }
}

}  // namespace
}  // namespace vantelmoor::ctl
