// vantelmoorctl without a daemon: the command line, the event-stream
// framing, and the text a person reads.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "command_line.h"
#include "daemon_client.h"
#include "status_text.h"

namespace vantelmoor::ctl {
namespace {

// Feeds fixed inputs to the command-line parser, the event-stream parser and the status
// formatters, and compares their results with exact values or fragments, with no socket or process
// involved. Environment variables come from a map held by the lookup built here, and the time is
// passed in as a number, so neither this machine's settings nor its clock can change a result.
// Parser tests read the outcome from one result object: a command on success, otherwise an exit
// status with text for out or err. The formatter tests start from JSON records shaped like the
// daemon's and change one field at a time.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CtlCommandLine, UsageErrorsExitTwoWithOneLine) {
  // Each row must fail by itself, before any daemon is contacted. Some pin a rule that is easy to
  // lose: "import -" has no file name to fall back on and so needs --name, an empty NAME counts as
  // missing, and --minutes is refused outside "portal open".
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"status", "--bogus"},
      {"status", "extra"},
      {"import"},
      {"import", "a.conf", "b.conf"},
      {"import", "-"},
      {"import", "a.conf", "--name"},
      {"import", "a.conf", "--name="},
      {"connect", "--wait", "0"},
      {"connect", "--wait=abc"},
      {"connect", "--wait", "soon"},
      {"disconnect", "--json"},
      {"watch", "--wait"},
      {"status", "--port", "0"},
      {"status", "--port", "65536"},
      {"status", "--port=12x"},
      {"status", "--token-file"},
      {"use"},
      {"use", ""},
      {"use", "a", "b"},
      {"remove"},
      {"remove", "a", "--json"},
      {"list", "home"},
      {"connect", "a", "b"},
      {"connect", ""},
      {"use", "a", "--name", "b"},
      {"portal", "close"},
      {"portal", "open", "now"},
      {"portal", "open", "--minutes", "16"},
      {"portal", "open", "--minutes", "0"},
      {"portal", "open", "--minutes=5.5"},
      {"portal", "open", "--minutes"},
      {"portal", "--minutes", "5"},
      {"status", "--minutes", "5"},
      // What the messages quote is shown escaped, on one line.
      {"frob\n\x1b[2J\u202E"},
      {"status", "--bogus\u2066\r"},
      {"list", "x\xC2\x9b"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    ParseResult r = parseCommandLine(args, envOf({}));
    EXPECT_FALSE(r.command) << joined;
    EXPECT_EQ(r.exitCode, 2) << joined;
    EXPECT_TRUE(r.out.empty()) << joined;
    // rfind with position 0 can match only at the start, so this is a prefix test. It also catches
    // an empty err, which the next check would let through: find gives npos, and size() - 1 wraps
    // round to the same value.
    EXPECT_EQ(r.err.rfind("vantelmoorctl: ", 0), 0u) << joined << r.err;
    // The first line feed must be the last character: one line, properly ended, even when the
    // quoted argument itself contains a line feed, as "frob\n..." does.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << joined << r.err;
    for (const char* raw : {"\x1b", "\r", "\u202E", "\u2066", "\xC2\x9b"}) {
      EXPECT_EQ(r.err.find(raw), std::string::npos) << joined << r.err;
    }
  }
  // A bad value from the environment is a usage error like a bad flag, and the message has to name
  // the variable, since nothing on the command line would point to it.
  ParseResult badEnv = parseCommandLine({"status"}, envOf({{"VANTELMOOR_PORT", "http"}}));
  EXPECT_EQ(badEnv.exitCode, 2);
  EXPECT_NE(badEnv.err.find("VANTELMOOR_PORT"), std::string::npos);
}

TEST(CtlCommandLine, HelpForEachCommand) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "usage: vantelmoorctl [--token-file PATH]"},
      {{"status", "--help"}, "usage: vantelmoorctl status [--json]"},
      {{"import", "-h"}, "usage: vantelmoorctl import FILE [--name NAME]"},
      {{"connect", "--help"}, "usage: vantelmoorctl connect [NAME] [--wait [SECONDS]]"},
      {{"list", "--help"}, "usage: vantelmoorctl list [--json]"},
      {{"use", "--help"}, "usage: vantelmoorctl use NAME"},
      {{"remove", "-h"}, "usage: vantelmoorctl remove NAME"},
      {{"disconnect", "--help"}, "usage: vantelmoorctl disconnect"},
      {{"watch", "--help"}, "usage: vantelmoorctl watch [--json]"},
      {{"portal", "--help"}, "usage: vantelmoorctl portal [status | open [--minutes N]]"},
  };
  // Help leaves command empty just as an error does; exit status 0 and text in out rather than err
  // tell the two apart. Only the start of each usage text is pinned, plus the token-file option,
  // which each subcommand's help must mention too.
  for (const auto& [args, start] : cases) {
    ParseResult r = parseCommandLine(args, envOf({}));
    EXPECT_FALSE(r.command);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--token-file PATH"), std::string::npos);
    EXPECT_TRUE(r.err.empty());
  }
}

TEST(CtlCommandLine, TokenFileAndPortFromFlagThenEnvironmentThenDefault) {
  ParseResult defaults = parseCommandLine({"status"}, envOf({}));
  ASSERT_TRUE(defaults.command);
  EXPECT_EQ(defaults.command->tokenFile, "/etc/vantelmoor/token");
  EXPECT_EQ(defaults.command->port, 49172);

  // The same environment serves both parses below, so the flags have to win over variables that
  // are really set, not merely over the defaults.
  auto env = envOf({{"VANTELMOOR_TOKEN_FILE", "/env/token"}, {"VANTELMOOR_PORT", "5000"}});
  ParseResult fromEnv = parseCommandLine({"status"}, env);
  ASSERT_TRUE(fromEnv.command);
  EXPECT_EQ(fromEnv.command->tokenFile, "/env/token");
  EXPECT_EQ(fromEnv.command->port, 5000);

  // One global flag stands before the subcommand and one after it, in both the "--flag VALUE" and
  // "--flag=VALUE" spellings.
  ParseResult fromFlags =
      parseCommandLine({"--token-file", "/flag/token", "status", "--port=6000"}, env);
  ASSERT_TRUE(fromFlags.command);
  EXPECT_EQ(fromFlags.command->tokenFile, "/flag/token");
  EXPECT_EQ(fromFlags.command->port, 6000);
}

TEST(CtlCommandLine, SubcommandFlags) {
  // A failed parse is recorded with EXPECT, because ASSERT cannot be used in a lambda that returns
  // a value. value_or then supplies a default command, so an empty optional is never dereferenced.
  auto parse = [](std::vector<std::string> args) {
    ParseResult r = parseCommandLine(args, envOf({}));
    EXPECT_TRUE(r.command) << r.err;
    return r.command.value_or(CtlCommand{});
  };
  EXPECT_TRUE(parse({"status", "--json"}).json);
  EXPECT_TRUE(parse({"watch", "--json"}).json);
  EXPECT_TRUE(parse({"list", "--json"}).json);
  EXPECT_EQ(parse({"use", "home"}).name, "home");
  EXPECT_EQ(parse({"remove", "home"}).command, Subcommand::kRemove);
  EXPECT_EQ(parse({"connect", "home", "--wait", "5"}).name, "home");
  // The 5 belongs to --wait and must not be taken for the optional NAME.
  EXPECT_EQ(parse({"connect", "--wait", "5"}).name, std::nullopt);
  EXPECT_EQ(parse({"connect"}).waitSeconds, std::nullopt);
  EXPECT_EQ(parse({"connect", "--wait"}).waitSeconds, kDefaultWaitSeconds);
  EXPECT_EQ(parse({"connect", "--wait", "7"}).waitSeconds, 7);
  EXPECT_EQ(parse({"connect", "--wait=9"}).waitSeconds, 9);
  // --wait takes the next argument as its seconds only if that is not a flag; here --port follows,
  // so the default applies. Without --wait at all, waitSeconds stays empty, which is different
  // from the default.
  EXPECT_EQ(parse({"connect", "--wait", "--port", "1"}).waitSeconds, kDefaultWaitSeconds);
  CtlCommand imp = parse({"import", "-", "--name", "office.conf"});
  EXPECT_EQ(imp.command, Subcommand::kImport);
  EXPECT_EQ(imp.file, "-");
  EXPECT_EQ(imp.name, "office.conf");
  // The parser does not derive a name from the path: without --name the field stays empty.
  EXPECT_EQ(parse({"import", "/etc/wireguard/home.conf"}).name, std::nullopt);
  for (const auto& [args, open, minutes] :
       std::vector<std::tuple<std::vector<std::string>, bool, int>>{
           {{"portal"}, false, 5},
           {{"portal", "status"}, false, 5},
           {{"portal", "open"}, true, 5},
           {{"portal", "open", "--minutes", "1"}, true, 1},
           {{"portal", "open", "--minutes=15"}, true, 15}}) {
    const CtlCommand portal = parse(args);
    EXPECT_EQ(portal.command, Subcommand::kPortal);
    EXPECT_EQ(portal.portalOpen, open);
    EXPECT_EQ(portal.portalMinutes, minutes);
  }
  const ParseResult tooLong = parseCommandLine({"portal", "open", "--minutes", "60"}, envOf({}));
  EXPECT_NE(tooLong.err.find("A portal hole opens for 1 to 15 whole minutes, not"),
            std::string::npos)
      << tooLong.err;
}

TEST(CtlEventStream, SplitsEventsAcrossArbitraryChunks) {
  // Covers, in order: a comment block that yields no event, CRLF line ends, a missing event field
  // (type "message"), two data lines joined by a line feed, and "data:z" without the optional
  // space.
  const std::string stream =
      "event: status\ndata: {\"a\":1}\n\n: keep-alive\n\n"
      "event: status\r\ndata: {\"a\":2}\r\n\r\n"
      "data: x\ndata: y\n\nevent: other\ndata:z\n\n";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"status", "{\"a\":1}"}, {"status", "{\"a\":2}"}, {"message", "x\ny"}, {"other", "z"}};
  // Step 1 cuts between every CR and LF and inside every field name, so the parser must carry
  // partial lines over from one feed to the next; the last step delivers everything at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    std::vector<std::pair<std::string, std::string>> got;
    EventStreamParser p([&](const std::string& type, const std::string& data) {
      got.emplace_back(type, data);
      return true;
    });
    for (std::size_t i = 0; i < stream.size(); i += step) {
      ASSERT_TRUE(p.feed(stream.data() + i, std::min(step, stream.size() - i)));
    }
    EXPECT_EQ(got, want) << "chunk size " << step;
  }
  int calls = 0;
  // The callback returns true for the first event (1 < 2) and false for the second (2 < 2). feed
  // must then return false and drop the two events still in the same buffer.
  EventStreamParser stop([&](const std::string&, const std::string&) { return ++calls < 2; });
  EXPECT_FALSE(stop.feed(stream.data(), stream.size()));
  EXPECT_EQ(calls, 2);
}

TEST(CtlStatusText, HandshakeAge) {
  const std::int64_t at = 1797432196;  // 2026-12-16T14:43:16Z
  // A unit is kept until two of the next are full: 119 s stays in seconds, 7199 s is 119 whole
  // minutes, 7200 s becomes 2 h. A handshake ahead of the local clock (-5) shows as 0 s.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 s ago"},        {12, "12 s ago"},  {119, "119 s ago"},  {120, "2 min ago"},
      {7199, "119 min ago"}, {7200, "2 h ago"}, {172800, "2 d ago"}, {-5, "0 s ago"},
  };
  for (const auto& [age, text] : cases) {
    EXPECT_EQ(handshakeAge("2026-12-16T14:43:16Z", at + age), text) << age;
  }
  EXPECT_EQ(handshakeAge("2026-12-16T14:43:16.250Z", at + 3), "3 s ago");
  // Text not in the expected UTC form, a numeric offset included, comes back unchanged instead of
  // failing.
  for (std::string odd : {"yesterday", "2026-12-16 14:43:16", "2026-12-16T14:43:16+01:00", ""}) {
    EXPECT_EQ(handshakeAge(odd, at), odd);
  }
}

TEST(CtlStatusText, PortalLine) {
  auto rec = nlohmann::json::parse(R"({"state":"connecting","portal":{"open":false}})");
  // A closed portal adds no line to the block, although portalText itself says "closed".
  EXPECT_EQ(statusBlock(rec, 0).find("portal"), std::string::npos) << statusBlock(rec, 0);
  EXPECT_EQ(portalText(rec["portal"], 0), "closed");
  rec["portal"] = nlohmann::json::parse(
      R"({"open":true,"openedAt":0,"closesAt":300000,"requestedBy":"uid 1000 gid 1000 pid 9",)"
      R"("dnsServers":["192.0.2.53","2001:db8::53"]})");
  // closesAt is in milliseconds, the current time in seconds: 300000 ms is 300 s, less 170 leaves
  // 130 s, shown as 2 min 10 s.
  const std::string text = portalText(rec["portal"], 170);
  EXPECT_NE(text.find("(2 min 10 s left; TCP 80 and 443 to any address, DNS to 192.0.2.53, "
                      "2001:db8::53), requested by uid 1000 gid 1000 pid 9"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.rfind("open until ", 0), 0u) << text;
  EXPECT_NE(statusBlock(rec, 170).find("\nportal:     open until "), std::string::npos);
}

TEST(CtlStatusText, BlockIsAlignedWithDashesForAbsentValues) {
  const auto rec = nlohmann::json::parse(
      R"({"state":"connected","configLoaded":true,"configName":"office","interfaceName":"vantelmoor",)"
      R"("runtime":"network-extension","runtimeAvailable":true,"endpoint":"203.0.113.5:51820",)"
      R"("latestHandshakeAt":"2026-12-16T14:43:16Z","lastError":null,"measuredAt":1})");
  // Values start in column 12, the width of "last error: ". A null lastError becomes a dash, so
  // the line is still there.
  EXPECT_EQ(statusBlock(rec, 1797432196 + 12),
            "state:      connected\n"
            "config:     office\n"
            "interface:  vantelmoor\n"
            "endpoint:   203.0.113.5:51820\n"
            "handshake:  12 s ago\n"
            "last error: -\n");
  // The DNS report, when the daemon sends one, between handshake and error.
  struct DnsRow {
    const char* report;
    const char* shown;
  };
  for (const auto& [report, shown] : std::vector<DnsRow>{
           {R"({"method":"systemd-resolved","routing":"split","domains":["corp.test","lab.test"]})",
            "split: corp.test, lab.test (systemd-resolved)"},
           {R"({"method":"resolv.conf","routing":"full","domains":[]})", "full (resolv.conf)"},
           {R"({"method":"x\u001b[2J","routing":"full"})", "full (x\\x1b[2J)"},
       }) {
    auto withDns = rec;
    withDns["dns"] = nlohmann::json::parse(report);
    const auto block = statusBlock(withDns, 1797432196 + 12);
    // The searched text runs from the handshake line to the last error line, which pins the
    // position of the dns line as well as its content.
    EXPECT_NE(
        block.find("handshake:  12 s ago\ndns:        " + std::string(shown) + "\nlast error: -\n"),
        std::string::npos)
        << block;
  }
  auto notConnected = rec;
  // A null report must give the same block as a record without the key.
  notConnected["dns"] = nullptr;
  EXPECT_EQ(statusBlock(notConnected, 1797432196 + 12), statusBlock(rec, 1797432196 + 12));
  auto failed = rec;
  failed["state"] = "error";
  failed["latestHandshakeAt"] = nullptr;
  failed["lastError"] = "WireGuard config is not ready yet.";
  const std::string line = statusLine(failed, 0);
  EXPECT_NE(line.find("  error          config office"), std::string::npos) << line;
  EXPECT_NE(line.find("handshake -  error: WireGuard config is not ready yet.\n"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace vantelmoor::ctl
