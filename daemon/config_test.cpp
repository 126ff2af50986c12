// The configuration parser, the import body decoder, ImportConfig with its
// stored file, and the restore at start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/utf8.h"
#include "config_summary.h"
#include "import_request.h"
#include "testing/fake_backend.h"
#include "tunnel_service.h"

namespace vantelmoor::daemon {
namespace {

namespace fs = std::filesystem;
using fake::FakeBackend;
using fake::Op;
using fake::report;
using fake::TempDir;
using fake::withReport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The exact wording is part of the contract: the parser table, the import checks and the restore
// cases all compare against it, the last with a prefix in front.
constexpr char kBoth[] = "WireGuard config must contain both [Interface] and [Peer] sections.";
constexpr char kTooLong[] = "failed to read WireGuard config: line too long";

// ---- parseConfigSummary ----

struct ParseCase {
  // Doubles as the suffix of the generated test name, so it must be unique within its table and
  // use only letters, digits and underscores.
  const char* label;
  std::string content;
  std::string error;  // empty: success
  std::string endpoint;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failing
// case. Without it the report would show the object's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// The error field selects the branch: empty means the parse must succeed, and name and endpoint
// are compared; otherwise only the error text is, so an endpoint in a failing row would go
// unnoticed.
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
  // This is the longest line the parser takes, not counting the newline. A carriage return does
  // count: 65534 characters plus "\r" make 65535 and pass, while 65535 plus "\r" make 65536 and
  // fail. A last line without a newline follows the same limit.
  const std::string line65535(65535, 'x');
  // The rows pin down a few less obvious rules. An Endpoint counts only while the current section
  // is a peer, and any other header, even "[]", ends that section. The last assignment wins, also
  // when its value is empty. A header must fill its line apart from white space, so "[Peer] #
  // server" opens no section, whereas "# c" after a value stays part of that value.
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

// Replaces the default numeric suffix with the label, so a failure reads as
// Cases/ParseTable.Parses/LastPeerWins and can be selected by that name.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTable, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- config name ----

struct NameCase {
  const char* given;
  const char* derived;
};

// The quotes make names that are empty or consist of blanks visible in a failure message.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.given << '"'; }

class NameTable : public ::testing::TestWithParam<NameCase> {};

// Checks each name twice, through the parser and through deriveConfigName directly, so the two
// cannot drift apart. The body is the smallest one that parses, which leaves the name as the only
// variable.
TEST_P(NameTable, Derives) {
  ConfigSummaryResult r = parseConfigSummary(GetParam().given, "[Interface]\n[Peer]\n");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.summary.configName, GetParam().derived);
  EXPECT_EQ(deriveConfigName(GetParam().given), GetParam().derived);
}

// The name is the last path component without its last suffix, then trimmed; if nothing is left it
// becomes "Imported Config". A suffix goes only when it ends the given text: "office.conf" gives
// "office", but "a/b.conf//" keeps "b.conf" because slashes follow it. Backslashes do not separate
// components, so the last case loses only ".conf".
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

// ---- trimming ----

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  // Only the ends are trimmed: the third case keeps the plain space between x and y. Multi-byte
  // spaces must match as whole sequences, because removing single bytes would damage neighbouring
  // characters.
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

// ---- import body ----

struct DecodeCase {
  const char* label;
  std::string body;
  // When false, the body must be refused as a whole, and the content and name fields of the row
  // are not looked at.
  bool ok;
  std::string content;
  std::string name;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, Decodes) {
  const DecodeCase& c = GetParam();
  std::optional<ImportConfigRequest> r = decodeImportRequest(c.body);
  ASSERT_EQ(r.has_value(), c.ok);
  // Reached without a value only when the case expects a refusal, since the assertion above has
  // already stopped every other mismatch. Going on would dereference an empty optional.
  if (!r) return;
  EXPECT_EQ(r->content, c.content);
  EXPECT_EQ(r->name, c.name);
}

std::string nested(int depth) {
  // The enclosing object is the first level, so only depth - 1 arrays are opened: nested(3) yields
  // {"x":[[]],"content":"c"}. The depth must be at least 1, as a negative count would turn into a
  // huge string length. The table uses 10000 as the deepest accepted value and 10001 as the first
  // refused one.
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

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTable, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- ImportConfig and the stored file ----

std::string readFile(const std::string& path) {
  // Binary mode keeps line endings as stored, which the carriage return test depends on. A file
  // that cannot be opened reads as an empty string, so a comparison with expected text fails
  // instead of crashing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a service gets to read it.
  std::ofstream(path, std::ios::binary) << content;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // A non-fatal check, because fatal assertions cannot be used in a function that returns a value.
  // On failure the zeroed struct yields mode 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions together with the set-user-ID, set-group-ID
  // and sticky bits, so an unexpected special bit also shows up.
  return st.st_mode & 07777;
}

// The service is handed the backend; fake is only a plain pointer to it for scripting answers and
// counting calls, and must not be used once svc is gone.
struct Started {
  std::unique_ptr<TunnelService> svc;
  FakeBackend* fake;
};

// queries: what queryStatus answers at start-up, in order (the refresh that
// ends a restore without error, then hydration); nothing after those.
Started start(const std::string& stateDir, const std::string& interfaceName = "vantelmoor",
              bool available = true, std::vector<RuntimeResult> queries = {}) {
  auto backend = std::make_unique<FakeBackend>(available, "Runtime is gone.");
  // Taken before the unique_ptr is moved away below, after which backend no longer gives access to
  // the object.
  FakeBackend* fake = backend.get();
  // Must happen before create(), which already queries the runtime while it restores and hydrates;
  // answers pushed later would miss those calls.
  for (auto& q : queries) fake->push(Op::kQuery, std::move(q));
  auto svc = TunnelService::create(stateDir, interfaceName, fake::handOver(std::move(backend)));
  return {std::move(svc), fake};
}

// Has no white space at either end, so the stored file is expected to be exactly this text plus
// one newline. It must also stay longer than 64 bytes, or the import in FailedWriteKeepsOldFile
// would fit under its size limit.
constexpr char kOffice[] =
    "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = p\n"
    "Endpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0";

// Process-wide umask for one scope.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the previous one in the same call, and that is the only
  // way to learn the old value here.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so later
  // tests see the original mask.
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Import, StoresTrimmedTextWithModesAndReportsSummary) {
  TempDir dir;
  ScopedUmask mask(0);  // the modes are checked before any mask
  // None of the three levels exists yet, so the import has to create all of them; their modes are
  // checked one by one below.
  const std::string state = dir / "deep/er/state";
  auto [svc, fake] = start(state);

  WireGuardStatus s = svc->importConfig("office.conf", std::string("\n \t") + kOffice + "\n\n  ");

  EXPECT_EQ(s.state, "disconnected");
  EXPECT_TRUE(s.configLoaded);
  EXPECT_EQ(s.configName, "office");
  EXPECT_EQ(s.endpoint, "203.0.113.5:51820");
  EXPECT_EQ(s.latestHandshakeAt, std::nullopt);
  EXPECT_EQ(s.lastError, std::nullopt);
  // The file is named after the interface and not after the imported "office.conf". The white
  // space around the text is gone and a single newline ends it.
  EXPECT_EQ(readFile(state + "/vantelmoor.conf"), std::string(kOffice) + "\n");
  EXPECT_EQ(modeOf(state + "/vantelmoor.conf"), 0600u);
  EXPECT_EQ(modeOf(dir / "deep"), 0755u);
  EXPECT_EQ(modeOf(dir / "deep/er"), 0755u);
  EXPECT_EQ(modeOf(state), 0755u);
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

TEST(Import, KeepsCarriageReturnsInside) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  // The line endings between the first header and "[Peer]" survive. Everything after "[Peer]", its
  // own "\r\n" included, is trailing white space and is replaced by one "\n".
  svc->importConfig("a.conf", "\r\n\r\n[Interface]\r\nA = b\r\n[Peer]\r\n \r\n\t");
  EXPECT_EQ(readFile(dir / "vantelmoor.conf"), "[Interface]\r\nA = b\r\n[Peer]\n");
}

TEST(Import, RuntimeReportAfterImportWins) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  // Pushed after start-up has made its own queries, so the refresh at the end of the import takes
  // it. Its endpoint replaces the one parsed from the file, while the name still comes from the
  // import.
  fake->push(Op::kQuery, withReport(report("connected", "198.51.100.1:1", "hs")));
  WireGuardStatus s = svc->importConfig("office.conf", kOffice);
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.endpoint, "198.51.100.1:1");
  EXPECT_EQ(s.latestHandshakeAt, "hs");
  EXPECT_EQ(s.configName, "office");
}

TEST(Import, UnavailableRuntimeStillImports) {
  TempDir dir;
  auto [svc, fake] = start(dir.path(), "vantelmoor", /*available=*/false);
  WireGuardStatus s = svc->importConfig("office.conf", kOffice);
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_TRUE(s.configLoaded);
  // The runtime's message is shown although the import went through: the state stays
  // "disconnected" and the file is written. A set lastError alone therefore does not mean that the
  // import failed.
  EXPECT_EQ(s.lastError, "Runtime is gone.");
  EXPECT_EQ(readFile(dir / "vantelmoor.conf"), std::string(kOffice) + "\n");
}

TEST(Import, EmptyLastEndpointClearsEarlierOne) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  ASSERT_EQ(svc->importConfig("a.conf", kOffice).endpoint, "203.0.113.5:51820");
  WireGuardStatus s =
      svc->importConfig("b.conf", "[Interface]\n[Peer]\nEndpoint = a:1\n[Peer]\nEndpoint =");
  // The second peer's empty value overrides "a:1" and is reported as no endpoint at all, neither
  // as an empty string nor as the address left from the first import.
  EXPECT_EQ(s.endpoint, std::nullopt);
  EXPECT_EQ(s.configName, "b");
}

TEST(Import, NamesWithoutUsableTextGetDefaultName) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  for (const char* name : {"", " \t ", ".conf"})
    EXPECT_EQ(svc->importConfig(name, kOffice).configName, "Imported Config") << name;
}

TEST(Import, NullBodyEndsAsEmptyConfig) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  // A null body decodes to a request with empty members, so it is turned down by the import's own
  // emptiness check and not as invalid JSON.
  std::optional<ImportConfigRequest> req = decodeImportRequest("null");
  ASSERT_TRUE(req);
  WireGuardStatus s = svc->importConfig(req->name, req->content);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, "WireGuard config file is empty.");
}

// The checks run in order; the runtime's state word sets the record's state.
struct CheckCase {
  const char* label;
  const char* runtimeState;
  std::string content;
  std::string lastError;  // empty: accepted
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class ImportChecks : public ::testing::TestWithParam<CheckCase> {};

// Each case starts from a stored "old" config, so a refusal can be told from an import that
// changed the record or the file.
TEST_P(ImportChecks, FirstFailingCheckDecides) {
  const CheckCase& c = GetParam();
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  ASSERT_EQ(svc->importConfig("old.conf", "[Interface]\n[Peer]\nEndpoint = old:1").lastError,
            std::nullopt);
  fake->push(Op::kQuery, withReport(report(c.runtimeState)));
  // This read consumes the queued report and puts the record into the wanted state. Without it the
  // import would start from "disconnected" and the connection check would not be exercised.
  ASSERT_EQ(svc->status().state, c.runtimeState);

  WireGuardStatus s = svc->importConfig("new.conf", c.content);

  if (c.lastError.empty()) {
    EXPECT_EQ(s.lastError, std::nullopt);
    EXPECT_EQ(s.configName, "new");
    // Trims the expected text as well, since the last case of the table has newlines around its
    // content.
    EXPECT_EQ(readFile(dir / "vantelmoor.conf"),
              std::string(common::trimUnicodeSpace(c.content)) + "\n");
    return;
  }
  // A refusal always ends in "error", whatever state the runtime reported before; the expectations
  // below show that name, endpoint and file are still the old ones.
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, c.lastError);
  // A stopped import changes nothing else.
  EXPECT_TRUE(s.configLoaded);
  EXPECT_EQ(s.configName, "old");
  EXPECT_EQ(s.endpoint, "old:1");
  EXPECT_EQ(readFile(dir / "vantelmoor.conf"), "[Interface]\n[Peer]\nEndpoint = old:1\n");
}

// The first three rows are wrong in two ways, with bad content during an active connection, and
// expect the content error. That fixes the order: emptiness and parsing come before the connection
// check. Only "connected" and "connecting" block a valid config; "disconnecting" and "error" do
// not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportChecks,
    ::testing::Values(
        CheckCase{"EmptyWhileConnected", "connected", " \n\t ", "WireGuard config file is empty."},
        CheckCase{"InvalidWhileConnected", "connected", "[Peer]", kBoth},
        CheckCase{"TooLongWhileConnecting", "connecting",
                  "[Interface]\n[Peer]\n" + std::string(70000, 'x'), kTooLong},
        CheckCase{"ValidWhileConnected", "connected", "[Interface]\n[Peer]",
                  "Disconnect before replacing the active WireGuard config."},
        CheckCase{"ValidWhileConnecting", "connecting", "[Interface]\n[Peer]",
                  "Disconnect before replacing the active WireGuard config."},
        CheckCase{"ValidWhileDisconnecting", "disconnecting", "[Interface]\n[Peer]", ""},
        CheckCase{"ValidInError", "error", "[Interface]\n[Peer]", ""},
        CheckCase{"ValidWhileDisconnected", "disconnected", "\n[Interface]\n[Peer]\n", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Import, RefusedWhileConnectedThenAcceptedFromError) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  svc->importConfig("old.conf", kOffice);
  fake->push(Op::kQuery, withReport(report("connected")));
  ASSERT_EQ(svc->status().state, "connected");
  ASSERT_EQ(svc->importConfig("new.conf", "[Interface]\n[Peer]").state, "error");
  // The refusal has moved the recorded state from "connected" to "error", which does not block an
  // import, so the same call now replaces the file.
  WireGuardStatus s = svc->importConfig("new.conf", "[Interface]\n[Peer]");
  EXPECT_EQ(s.lastError, std::nullopt);
  EXPECT_EQ(s.configName, "new");
  EXPECT_EQ(readFile(dir / "vantelmoor.conf"), "[Interface]\n[Peer]\n");
}

TEST(Import, StateDirThatIsAFileFailsToPrepare) {
  TempDir dir;
  const std::string state = dir / "state";
  writeFile(state, "not a directory");
  // Start-up already meets an error here, as in the StateDirIsAFile case further down. The import
  // still runs and reports its own failure, from creating the directory.
  auto [svc, fake] = start(state);
  WireGuardStatus s = svc->importConfig("office.conf", kOffice);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError,
            "Failed to prepare daemon config directory: mkdir " + state + ": not a directory");
  EXPECT_FALSE(s.configLoaded);
}

TEST(Import, UnwritableTargetFailsToPersistAndLeavesNoTempFile) {
  TempDir dir;
  fs::create_directory(dir / "vantelmoor.conf");  // a directory where the file belongs
  auto [svc, fake] = start(dir.path());
  WireGuardStatus s = svc->importConfig("office.conf", kOffice);
  EXPECT_EQ(s.state, "error");
  // Only the start and the reason are compared, because the message also carries the name of the
  // temporary file, whose ending the test does not know.
  EXPECT_THAT(*s.lastError, StartsWith("Failed to persist WireGuard config: rename "));
  EXPECT_THAT(*s.lastError, HasSubstr(": is a directory"));
  EXPECT_FALSE(s.configLoaded);
  // The one entry is the directory created at the top; a temporary file left over after the failed
  // rename would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A failed write leaves the old file as it was and removes the new one. The
// file size limit makes the write fail even for root.
TEST(Import, FailedWriteKeepsOldFile) {
  TempDir dir;
  auto [svc, fake] = start(dir.path());
  ASSERT_EQ(svc->importConfig("old.conf", "[Interface]\n[Peer]").lastError, std::nullopt);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
  // the write fails with EFBIG instead, and the service can report that.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Nothing but the import runs under the limit. It is lifted again before the expectations,
  // because test output written to a file would be cut off as well.
  WireGuardStatus s = svc->importConfig("big.conf", kOffice);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(s.state, "error");
  // The failing path is a hidden file next to the target. The new text goes there first and
  // replaces the real file only by a rename, which is why a failed write cannot touch the old
  // config.
  EXPECT_THAT(*s.lastError, StartsWith("Failed to persist WireGuard config: write " + dir.path() +
                                       "/.vantelmoor.conf.tmp-"));
  EXPECT_THAT(*s.lastError, HasSubstr(": file too large"));
  EXPECT_EQ(s.configName, "old");
  EXPECT_EQ(readFile(dir / "vantelmoor.conf"), "[Interface]\n[Peer]\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// ---- restore at start-up ----

TEST(Restore, FirstStartWithoutStateDir) {
  TempDir dir;
  // Covers an existing but empty directory and a path whose parents are missing too; neither
  // counts as an error.
  for (const std::string& state : {dir.path(), dir / "not/yet"}) {
    auto [svc, fake] =
        start(state, "vantelmoor", true,
              {withReport(report("disconnected")), withReport(report("disconnected"))});
    // The two queued answers are used up by start-up, so the status() call below needs a default.
    fake->setDefault(Op::kQuery, withReport(report("disconnected")));
    WireGuardStatus s = svc->status();
    EXPECT_EQ(s.state, "disconnected");
    EXPECT_FALSE(s.configLoaded);
    EXPECT_EQ(s.configName, std::nullopt);
    EXPECT_EQ(s.lastError, std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "not")) << "nothing is created at start-up";
  }
}

TEST(Restore, RestartRestoresUnderInterfaceName) {
  TempDir dir;
  {
    // The inner scope destroys the first service before a second one opens the same directory, as
    // in a real restart.
    auto [svc, fake] = start(dir.path(), "wg0");
    ASSERT_EQ(svc->importConfig("office.conf", kOffice).configName, "office");
  }
  auto [svc, fake] = start(dir.path(), "wg0");
  WireGuardStatus s = svc->status();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_TRUE(s.configLoaded);
  // The imported file name is not kept on disk. After a restart the name comes from the interface,
  // so "office" becomes "wg0".
  EXPECT_EQ(s.configName, "wg0");
  EXPECT_EQ(s.endpoint, "203.0.113.5:51820");
  EXPECT_EQ(s.lastError, std::nullopt);
  // A restore without error costs one query more than a failed one, because it ends with a refresh
  // before hydration.
  EXPECT_EQ(fake->entered(Op::kQuery), 3);  // end of restore, hydration, this read
}

TEST(Restore, RestoredFileIsParsedUntrimmed) {
  TempDir dir;
  // A long run of spaces would be trimmed by an import, but not at restore.
  writeFile(dir / "vantelmoor.conf", "[Interface]\n[Peer]\n" + std::string(65536, ' '));
  auto [svc, fake] = start(dir.path());
  EXPECT_EQ(svc->status().lastError, std::string("Saved WireGuard config is invalid: ") + kTooLong);
}

struct RestoreErrorCase {
  const char* label;
  std::function<std::string(const TempDir&)> prepare;  // returns the state dir
  // Builds the expected text from the state directory, which is known only once the temporary
  // directory exists.
  std::function<std::string(const std::string&)> message;
};

void PrintTo(const RestoreErrorCase& c, std::ostream* os) { *os << c.label; }

class RestoreErrors : public ::testing::TestWithParam<RestoreErrorCase> {};

TEST_P(RestoreErrors, ShowsMessage) {
  TempDir dir;
  std::string state = GetParam().prepare(dir);
  auto [svc, fake] = start(state);
  WireGuardStatus s = svc->status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, GetParam().message(state));
  EXPECT_FALSE(s.configLoaded);
  EXPECT_EQ(s.configName, std::nullopt);
  // A failed restore skips its closing refresh, and the status() call above adds no query either,
  // unlike the read counted in RestartRestoresUnderInterfaceName.
  EXPECT_EQ(fake->entered(Op::kQuery), 1) << "only hydration asks";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreErrors,
    ::testing::Values(RestoreErrorCase{"EmptyFile",
                                       [](const TempDir& d) {
                                         writeFile(d / "vantelmoor.conf", "");
                                         return d.path();
                                       },
                                       [](const std::string&) {
                                         // A blank file gets the parser's message about missing
                                         // sections, not the "file is empty" text of an import, as
                                         // that check is not part of the restore.
                                         return std::string("Saved WireGuard config is invalid: ") +
                                                kBoth;
                                       }},
                      RestoreErrorCase{"WhiteSpaceFile",
                                       [](const TempDir& d) {
                                         writeFile(d / "vantelmoor.conf", " \n\t\n");
                                         return d.path();
                                       },
                                       [](const std::string&) {
                                         return std::string("Saved WireGuard config is invalid: ") +
                                                kBoth;
                                       }},
                      RestoreErrorCase{"FileIsADirectory",
                                       [](const TempDir& d) {
                                         // A directory can be opened for reading but not read, so
                                         // this message says "read". In the next case a component
                                         // of the path is a plain file, so it already fails at
                                         // "open".
                                         fs::create_directory(d / "vantelmoor.conf");
                                         return d.path();
                                       },
                                       [](const std::string& state) {
                                         return "Failed to restore saved WireGuard config: read " +
                                                state + "/vantelmoor.conf: is a directory";
                                       }},
                      RestoreErrorCase{"StateDirIsAFile",
                                       [](const TempDir& d) {
                                         writeFile(d / "state", "x");
                                         return d / "state";
                                       },
                                       [](const std::string& state) {
                                         return "Failed to restore saved WireGuard config: open " +
                                                state + "/vantelmoor.conf: not a directory";
                                       }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Restore, HydrationReplacesRestoreError) {
  TempDir dir;
  writeFile(dir / "vantelmoor.conf", "");
  // One answer is enough: with the restore failing on the empty file, hydration is the first to
  // ask and takes it.
  auto [svc, fake] = start(dir.path(), "vantelmoor", true, {withReport(report("connected"))});
  WireGuardStatus s = svc->status();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.lastError, std::nullopt);
  // Hydration replaces the state and clears the error, but it does not make the unusable file
  // count as loaded.
  EXPECT_FALSE(s.configLoaded);
}

}  // namespace
}  // namespace vantelmoor::daemon
