/*
 * Checks the command-line parser through its public functions alone, with literal argument lists
 * as input. Accepted input is compared as a whole DaemonSettings or by the fields of interest,
 * rejected input by its error line and the usage after it. The larger tests walk tables, so a new
 * spelling or error usually needs just a new row. The tests share the constant usage text and
 * small helpers but no changing state, so their order does not matter.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantelmoor::daemon {
namespace {

CommandLineResult parse(std::vector<std::string_view> args) { return parseCommandLine(args); }

// Spelled out in full and not built from the flag table, so a change of wording, order or spacing
// there fails until it is repeated here.
constexpr std::string_view kUsage =
    "Usage of vantelmoor-daemon:\n"
    "  -auto-connect\n"
    "    \tconnect at start when the last request was a connect, and retry until connected\n"
    "  -control-socket string\n"
    "    \tUnix socket to serve the control API on as well (e.g. "
    "/run/vantelmoor/control.sock)\n"
    "  -interface-name string\n"
    "    \tWireGuard interface name (default \"vantelmoor\")\n"
    "  -port int\n"
    "    \tHTTP listen port (default 49172)\n"
    "  -state-dir string\n"
    "    \tdirectory used to persist daemon state\n"
    "  -token string\n"
    "    \tshared secret for local control plane\n"
    "  -token-file string\n"
    "    \tfile holding the shared secret (owner root or the daemon's user, no access for "
    "others)\n";

TEST(CommandLine, UsageLayout) { EXPECT_EQ(usageText(), kUsage); }

TEST(CommandLine, DefaultsWithoutArguments) {
  auto r = parse({});
  ASSERT_EQ(r.kind, CommandLineResult::Kind::kRun);
  EXPECT_EQ(r.settings, DaemonSettings{});
  // The comparison above would still hold if a default changed in the header; these literals pin
  // the port and the interface name.
  EXPECT_EQ(r.settings.port, 49172);
  EXPECT_EQ(r.settings.interfaceName, "vantelmoor");
  EXPECT_TRUE(r.output.empty());
}

struct SettingsCase {
  const char* what;
  std::vector<std::string_view> args;
  DaemonSettings want;
};

DaemonSettings with(std::int64_t port, std::string token, std::string dir,
                    std::string iface = "vantelmoor", std::string tokenFile = "") {
  // Positional initialization follows the member order of DaemonSettings. Five neighbouring
  // members are strings, so reordering them there would still compile but fill the wrong ones. The
  // last "" is controlSocket, and autoConnect keeps its default.
  return {port, std::move(token), std::move(dir), std::move(iface), std::move(tokenFile), ""};
}

TEST(CommandLine, AcceptedForms) {
  // The numbers trace the bases: "0x1F" is 16 + 15 = 31, "0O17" and "017" are 8 + 7 = 15, "0b101"
  // is 4 + 1 = 5. In the row with dashed values, "--port" is taken as the state directory, so the
  // port stays 49172.
  const std::vector<SettingsCase> cases = {
      {"two dashes, separate values",
       {"--port", "8080", "--token", "t", "--state-dir", "/s", "--interface-name", "wg0"},
       with(8080, "t", "/s", "wg0")},
      {"one dash, = values", {"-port=1", "-token=a=b", "-state-dir=/x"}, with(1, "a=b", "/x")},
      {"next argument taken even if it starts with a dash",
       {"--token", "-secret", "--state-dir", "--port"},
       with(49172, "-secret", "--port")},
      {"empty value after =", {"--token=", "--state-dir="}, with(49172, "", "")},
      {"last occurrence wins", {"--port=1", "--port=2"}, with(2, "", "")},
      {"stops at the first non-flag", {"--token", "t", "serve", "--bogus"}, with(49172, "t", "")},
      {"a lone dash is a non-flag", {"-", "--token=t"}, with(49172, "", "")},
      {"-- ends the flags", {"--token=t", "--", "--bogus"}, with(49172, "t", "")},
      {"hex port", {"--port=0x1F"}, with(31, "", "")},
      {"octal with 0o", {"--port=0O17"}, with(15, "", "")},
      {"octal with a leading zero", {"--port=017"}, with(15, "", "")},
      {"binary", {"--port=0b101"}, with(5, "", "")},
      {"underscores between digits", {"--port=4_9_172"}, with(49172, "", "")},
      {"underscore after a base prefix", {"--port=0x_ff"}, with(255, "", "")},
      {"explicit plus", {"--port=+80"}, with(80, "", "")},
      {"negative (range is checked when listening)", {"--port", "-1"}, with(-1, "", "")},
      {"zero", {"--port=0"}, with(0, "", "")},
      {"largest int64", {"--port=9223372036854775807"}, with(INT64_MAX, "", "")},
      {"smallest int64", {"--port=-9223372036854775808"}, with(INT64_MIN, "", "")},
      {"values are not trimmed", {"--interface-name", " wg "}, with(49172, "", "", " wg ")},
      {"token file",
       {"--token-file", "/etc/t", "-state-dir=/s"},
       with(49172, "", "/s", "vantelmoor", "/etc/t")},
      {"token and token file both kept (start-up refuses the pair)",
       {"-token-file=/etc/t", "--token", "t"},
       with(49172, "t", "", "vantelmoor", "/etc/t")},
      {"control socket",
       {"--control-socket=/run/x.sock"},
       [] {
         // The helper has no parameter for the control socket, so this row builds its settings in
         // place.
         DaemonSettings s;
         s.controlSocket = "/run/x.sock";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse(c.args);
    // ASSERT ends the test at the first row of the wrong kind and prints the parser's message; a
    // mismatch in the EXPECT lines lets later rows run.
    ASSERT_EQ(r.kind, CommandLineResult::Kind::kRun) << r.output;
    EXPECT_EQ(r.settings, c.want);
    EXPECT_EQ(r.exitCode, 0);
  }
}

// A boolean flag takes no next argument; "=value" may switch it either way.
TEST(CommandLine, AutoConnectIsABooleanFlag) {
  struct Case {
    std::vector<std::string_view> args;
    bool on;
    // Shows whether parsing went on after the boolean flag: it stays empty where "serve" stopped
    // the pass before --token=t.
    std::string token;
  };
  const std::vector<Case> cases = {
      {{}, false, ""},
      {{"--auto-connect", "--token", "t"}, true, "t"},
      {{"-auto-connect", "serve", "--token=t"}, true, ""},  // "serve" ends the flags
      {{"--auto-connect=true"}, true, ""},
      {{"--auto-connect=1", "--auto-connect=false"}, false, ""},
      {{"--auto-connect=F"}, false, ""},
      {{"--auto-connect=T", "--token=t"}, true, "t"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_EQ(r.kind, CommandLineResult::Kind::kRun) << r.output;
    EXPECT_EQ(r.settings.autoConnect, c.on);
    EXPECT_EQ(r.settings.token, c.token);
  }
  auto bad = parse({"--auto-connect=yes"});
  EXPECT_EQ(bad.kind, CommandLineResult::Kind::kError);
  EXPECT_EQ(bad.exitCode, 2);
  // rfind with position 0 can match only at the very start, so this checks a prefix and leaves the
  // usage after it uncompared.
  EXPECT_EQ(bad.output.rfind("invalid boolean value \"yes\" for -auto-connect: parse error\n", 0),
            0u)
      << bad.output;
  EXPECT_FALSE(flagTakesValue("auto-connect"));
  EXPECT_TRUE(flagTakesValue("token"));
  EXPECT_TRUE(flagTakesValue("unknown"));
}

TEST(CommandLine, HelpWritesUsageAndExitsZero) {
  for (std::string_view flag : {"-h", "-help", "--h", "--help", "-help=1"}) {
    SCOPED_TRACE(flag);
    // Reaching --bogus would give kError, so its place after the help flag proves that help
    // returns at once.
    auto r = parse({"--token=t", flag, "--bogus"});
    EXPECT_EQ(r.kind, CommandLineResult::Kind::kHelp);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, kUsage);
  }
}

// line is the error line without its newline; the loop adds that and the usage.
struct ErrorCase {
  std::vector<std::string_view> args;
  std::string line;
};

TEST(CommandLine, SyntaxErrorsExitTwoWithUsage) {
  // The port rows fail at different checks: "0x" is too short for a prefix and is read as octal,
  // while "1__0" passes the digit loop and fails only on underscore placement. The two 19-digit
  // numbers lie one past either end of int64; seventeen F digits overflow 64 bits while still
  // being read. The last two rows cover quoting: the invalid byte 0xFF becomes \xff, the accented
  // letter is copied as it is, and U+00A0 is escaped.
  const std::vector<ErrorCase> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--Port=1"}, "flag provided but not defined: -Port"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--token"}, "flag needs an argument: -token"},
      {{"--state-dir=/x", "-port"}, "flag needs an argument: -port"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"--port= 80"}, "invalid value \" 80\" for flag -port: parse error"},
      {{"--port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"--port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"--port=0b2"}, "invalid value \"0b2\" for flag -port: parse error"},
      {{"--port=_1"}, "invalid value \"_1\" for flag -port: parse error"},
      {{"--port=1_"}, "invalid value \"1_\" for flag -port: parse error"},
      {{"--port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"--port=+-1"}, "invalid value \"+-1\" for flag -port: parse error"},
      {{"--port=-"}, "invalid value \"-\" for flag -port: parse error"},
      {{"--port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"--port=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"--port=0xFFFFFFFFFFFFFFFFF"},
       "invalid value \"0xFFFFFFFFFFFFFFFFF\" for flag -port: value out of range"},
      {{"--port=a\"b\\c\n\x01\x7f\xff"},
       "invalid value \"a\\\"b\\\\c\\n\\x01\\x7f\\xff\" for flag -port: parse error"},
      {{"--port=\xc3\xa9\xc2\xa0"},
       "invalid value \"\xc3\xa9\\u00a0\" for flag -port: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse(c.args);
    EXPECT_EQ(r.kind, CommandLineResult::Kind::kError);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.output, c.line + "\n" + std::string(kUsage));
  }
}

TEST(CommandLine, FirstErrorWins) {
  auto r = parse({"--port=x", "--bogus"});
  // Cuts at the first newline because the usage follows the error line; the unknown flag is never
  // reached.
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')),
            "invalid value \"x\" for flag -port: parse error");
}

}  // namespace
}  // namespace vantelmoor::daemon
