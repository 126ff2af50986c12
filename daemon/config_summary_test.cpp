// The configuration parser: sections, keys and the endpoint, line limits,
// the configuration's name, and the Unicode trim it uses.
#include "config_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"

namespace vantelmoor::daemon {
namespace {

// The parser's messages are compared word for word, so a change of wording there must be repeated
// here.
constexpr char kBoth[] = "WireGuard config must contain both [Interface] and [Peer] sections.";
constexpr char kTooLong[] = "failed to read WireGuard config: line too long";

// ---- parseConfigSummary ----

struct ParseCase {
  // Becomes the test's name suffix, so GoogleTest needs it unique and made of letters, digits or
  // underscores.
  const char* label;
  std::string content;
  std::string error;  // empty: success
  // Compared only when error is empty; failing rows leave it blank.
  std::string endpoint;
};

// GoogleTest finds this by argument lookup and prints the label when a row fails. Without it the
// failure would show a dump of the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// All rows are parsed under the name "office.conf", so each success must also give "office". The
// ASSERT lines end the row early, so a summary is not compared after an unexpected error.
TEST_P(ParseTable, Parses) {
  const ParseCase& c = GetParam();
  ConfigSummaryResult r = parseConfigSummary("office.conf", c.content);
  if (c.error.empty()) {
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.summary.configName, "office");
    EXPECT_EQ(r.summary.endpoint, c.endpoint);
  } else {
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.error);
  }
}

std::vector<ParseCase> parseCases() {
  // Exactly kMaxConfigLineBytes long; the limit rows are built around it. Dropping one byte and
  // adding a carriage return gives 65534 + 1 = 65535 and passes, while the full line plus a
  // carriage return is 65536 and fails, as does the full line plus one "x" with no line feed after
  // it.
  const std::string line65535(65535, 'x');
  return {
      {"Minimal", "[Interface]\n[Peer]\n", "", ""},
      {"EndpointInPeer", "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = 203.0.113.5:51820\n", "",
       "203.0.113.5:51820"},
      {"HeaderCaseAndInnerSpaces", "[ INTERFACE ]\n[  pEeR\t]\nENDPOINT=a:1", "", "a:1"},
      {"KeyCaseAndTrim", "[Interface]\n[Peer]\n  endPOINT   =   b:2  \t\n", "", "b:2"},
      {"EndpointOutsidePeerIgnored", "Endpoint = x:0\n[Interface]\nEndpoint = y:1\n[Peer]\n", "",
       ""},
      {"LastPeerWins", "[Interface]\n[Peer]\nEndpoint = a:1\n[Peer]\nEndpoint = b:2\n", "", "b:2"},
      {"LastEmptyValueWins", "[Interface]\n[Peer]\nEndpoint = a:1\nEndpoint =\n", "", ""},
      {"UnknownSectionEndsPeer", "[Interface]\n[Peer]\n[Other]\nEndpoint = a:1\n", "", ""},
      {"ValueKeepsInlineCommentAndLaterEquals", "[Interface]\n[Peer]\nEndpoint = h:1=2 # c\n", "",
       "h:1=2 # c"},
      {"WholeLineComments", "[Interface]\n[Peer]\n# Endpoint = a:1\n; Endpoint = b:2\n", "", ""},
      {"CrLfLines", "[Interface]\r\n[Peer]\r\nEndpoint = c:3\r\n", "", "c:3"},
      {"LinesWithoutEqualsIgnored", "junk\n[Interface]\nmore junk\n[Peer]\n", "", ""},
      {"UnicodeSpaceAroundHeader", "\xC2\xA0[Interface]\xE3\x80\x80\n[Peer]\xE2\x80\xA8\n", "", ""},
      // U+0130 lower-cases to "i" by the Unicode mappings.
      {"DottedCapitalIInHeader", "[\xC4\xB0NTERFACE]\n[Peer]\n", "", ""},
      {"EmptyHeaderIsASection", "[Interface]\n[Peer]\n[]\nEndpoint = a:1\n", "", ""},
      {"LongestLineAccepted", "[Interface]\n[Peer]\n" + line65535 + "\n", "", ""},
      {"LongestLineWithCrAccepted", "[Interface]\n[Peer]\n" + line65535.substr(1) + "\r\n", "", ""},
      {"LongestFinalLineAccepted", "[Interface]\n[Peer]\n" + line65535, "", ""},
      // Failures.
      {"Empty", "", kBoth, ""},
      {"OnlyPeer", "[Peer]\nEndpoint = a:1\n", kBoth, ""},
      {"HeadersWithTrailingComments", "[Interface] # main\n[Peer] # server\n", kBoth, ""},
      {"CarriageReturnsAloneMakeOneLine", "[Interface]\r[Peer]\r", kBoth, ""},
      // U+0131 (dotless i) does not lower-case to "i".
      {"DotlessIInHeader", "[\xC4\xB1nterface]\n[Peer]\n", kBoth, ""},
      {"KeyWithDottedCapitalIIsNotEndpoint", "[Interface]\n[Peer]\nEndpo\xC4\xB0nt = a:1\n", "",
       ""},
      {"LineOverLimit", "[Interface]\n[Peer]\n" + std::string(70000, 'x') + "\n", kTooLong, ""},
      {"CrCountsTowardsLimit", "[Interface]\n[Peer]\n" + line65535 + "\r\n", kTooLong, ""},
      {"FinalLineOverLimit", "[Interface]\n[Peer]\n" + line65535 + "x", kTooLong, ""},
      {"LongLineBeforeHeaders", std::string(65536, ' ') + "\n[Interface]\n[Peer]\n", kTooLong, ""},
  };
}

// The lambda turns the label into the name, so a single row can be run with a filter such as
// Cases/ParseTable.Parses/CrLfLines.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTable, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- config name ----

struct NameCase {
  const char* given;
  const char* derived;
};

// The quotes make an empty name and one of spaces only visible in a failure message.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.given << '"'; }

class NameTable : public ::testing::TestWithParam<NameCase> {};

// Each name goes both through the parser and straight to deriveConfigName, so the two cannot drift
// apart unnoticed. The content is the smallest that parses, which leaves the name as the only
// thing that varies.
TEST_P(NameTable, Derives) {
  ConfigSummaryResult r = parseConfigSummary(GetParam().given, "[Interface]\n[Peer]\n");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.summary.configName, GetParam().derived);
  EXPECT_EQ(deriveConfigName(GetParam().given), GetParam().derived);
}

// Only the last extension goes: "archive.tar.gz" becomes "archive.tar". A trailing slash changes
// the outcome, as "a/b.conf//" gives "b.conf" with its extension kept, while "/tmp/imports/Home
// VPN.conf" loses it. A backslash does not separate path elements, so "C:\x\y.conf" keeps
// everything before the extension.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameTable,
    ::testing::Values(NameCase{"office.conf", "office"},
                      NameCase{"/tmp/imports/Home VPN.conf", "Home VPN"},
                      NameCase{"archive.tar.gz", "archive.tar"}, NameCase{"wg0", "wg0"},
                      NameCase{"vantelmoor.conf", "vantelmoor"},
                      NameCase{".conf", "Imported Config"}, NameCase{"   ", "Imported Config"},
                      NameCase{"", "Imported Config"}, NameCase{"profiles.d/", "profiles.d"},
                      NameCase{"/", "/"}, NameCase{"///", "/"}, NameCase{"a/b.conf//", "b.conf"},
                      NameCase{"dir.d/file", "file"}, NameCase{"foo.", "foo"},
                      NameCase{" .conf", "Imported Config"}, NameCase{"office.conf ", "office"},
                      NameCase{"\xC2\xA0"
                               "office\xE2\x80\x83.conf",
                               "office"},
                      NameCase{"C:\\x\\y.conf", "C:\\x\\y"}));

// The library keeps every file name apart but the ".conf" ending (and white
// space around it), where the display name drops any extension.
TEST(LibraryName, KeepsExtensionsOtherThanConf) {
  // Several inputs repeat those of the display name table, to pin where the two differ:
  // "archive.tar.gz" stays whole here, "foo." keeps its dot, and "a/b.conf//" gives "b" rather
  // than "b.conf". One ".conf" ending at most is removed, so "home.conf.conf" becomes "home.conf".
  const std::pair<const char*, const char*> cases[] = {
      {"office.conf", "office"},
      {"/tmp/imports/Home VPN.conf", "Home VPN"},
      {"home.v1", "home.v1"},
      {"home.v2", "home.v2"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"HOME.CONF", "HOME"},
      {"home.conf.conf", "home.conf"},
      {"wg0", "wg0"},
      {"foo.", "foo."},
      {"..", ".."},
      {".conf", "Imported Config"},
      {" .conf", "Imported Config"},
      {"office.conf ", "office"},
      {"", "Imported Config"},
      {"   ", "Imported Config"},
      {"profiles.d/", "profiles.d"},
      {"///", "/"},
      {"a/b.conf//", "b"},
      {"C:\\x\\y.conf", "C:\\x\\y"},
  };
  // The given name is streamed into the message because all rows share this one expectation.
  for (const auto& [given, name] : cases) EXPECT_EQ(deriveLibraryName(given), name) << given;
}

TEST(ConfigName, LongerThanAFileNameIsRefused) {
  const std::string valid = "[Interface]\n[Peer]\n";
  // The limit applies to the name as given, extension included: 250 + 5 = 255 bytes is the longest
  // accepted, although the derived name has only 250.
  const std::string at255 = std::string(250, 'n') + ".conf";
  ConfigSummaryResult ok = parseConfigSummary(at255, valid);
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.summary.configName, std::string(250, 'n'));
  // 256 is the first length refused; the larger sizes, up to 1048576 bytes, must end in the same
  // message.
  for (const std::size_t size : {std::size_t{256}, std::size_t{4096}, std::size_t{1} << 20}) {
    ConfigSummaryResult r = parseConfigSummary(std::string(size, 'n'), valid);
    ASSERT_TRUE(r.err) << size;
    EXPECT_EQ(r.err.text(), "WireGuard config name must be at most 255 bytes.");
  }
}

// ---- trimming ----

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  // Besides ASCII white space the rows cover U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028,
  // U+2029, U+202F, U+205F and U+3000. The third row also shows that a space between other
  // characters stays. The stray-byte row guards against trimming byte by byte, which would cut
  // invalid UTF-8 that merely shares bytes with a space's encoding.
  struct {
    std::string in, out;
  } cases[] = {
      {" \t\n\v\f\rx\r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},
      {"\xE2\x80\x80\xE2\x80\x8Ax y\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "x y"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B zero width space is not white space
      {"\xA0x\xC2", "\xA0x\xC2"},          // stray bytes of a space encoding are not space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::trimUnicodeSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantelmoor::daemon
