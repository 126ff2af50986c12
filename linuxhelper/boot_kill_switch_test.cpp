/*
 * Checks the two steps of the boot decision apart from the host: options to DaemonStart, then
 * settings and state to a plan. The inputs are literals, so no state directory or daemon is
 * needed. The plan tests share one configuration whose peers cover a numeric endpoint, a repeated
 * one, an IPv6 one and a host name.
 */
#include "boot_kill_switch.h"

#include <gtest/gtest.h>

namespace vantelmoor::linuxhelper {
namespace {

// The rows cover one and two dashes, tabs and repeated spaces, and repeated flags, where the last
// readable value wins. A longer flag name or a word without a dash must change nothing, and a name
// flag with no word after it keeps the default.
TEST(BootKillSwitch, ReadsTheDaemonsOptions) {
  struct Row {
    std::string_view options;
    DaemonStart expected;
  };
  const std::vector<Row> rows = {
      {"", {false, "vantelmoor"}},
      {"--auto-connect", {true, "vantelmoor"}},
      {"  -auto-connect\t--port 8765 ", {true, "vantelmoor"}},
      {"--auto-connect=false", {false, "vantelmoor"}},
      {"--auto-connect --auto-connect=0", {false, "vantelmoor"}},
      {"--auto-connect=false --auto-connect=T", {true, "vantelmoor"}},
      {"--auto-connect=maybe", {false, "vantelmoor"}},
      {"--auto-connect-later", {false, "vantelmoor"}},
      {"auto-connect", {false, "vantelmoor"}},
      {"--interface-name wg7 --auto-connect", {true, "wg7"}},
      {"-interface-name=office", {false, "office"}},
      {"--interface-name", {false, "vantelmoor"}},
  };
  for (const auto& r : rows) EXPECT_EQ(parseDaemonOptions(r.options), r.expected) << r.options;
}

// The first and last peers share an endpoint, to show that it is listed once. The IPv6 address is
// written fd00:0::9 so that the test also sees it come back in the shorter form fd00::9.
constexpr std::string_view kConfig =
    "[Interface]\nPrivateKey = k\nAddress = 10.34.0.2/32\n"
    "[Peer]\nPublicKey = a\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0\n"
    "[Peer]\nPublicKey = b\nEndpoint = vpn.example.org:443\n"
    "[Peer]\nPublicKey = c\nEndpoint = [fd00:0::9]:51820\n"
    "[Peer]\nPublicKey = d\nEndpoint = 198.51.100.7:51820\n";

// Only the start at which the daemon connects by itself closes the host;
// every other leaves it as it is.
TEST(BootKillSwitch, InstallsOnlyWhenTheDaemonWillConnect) {
  // The one set of inputs that meets every condition; the rows below start from it.
  const BootKillSwitchInputs will{true, {true, "vantelmoor"}, "connect\n", std::string(kConfig)};
  struct Row {
    std::string_view what;
    BootKillSwitchInputs in;
    bool install;
    std::string_view reason;
  };
  // Copies the passing inputs and applies one change, so a refused row can be blamed on that
  // change alone.
  auto with = [&](auto change) {
    BootKillSwitchInputs in = will;
    change(in);
    return in;
  };
  const std::vector<Row> rows = {
      {"all set", will, true, ""},
      {"intent without newline", with([](auto& in) { in.intent = "connect"; }), true, ""},
      {"kill switch off", with([](auto& in) { in.killSwitch = false; }), false, "kill switch"},
      {"no auto-connect", with([](auto& in) { in.daemon.autoConnect = false; }), false,
       "--auto-connect"},
      {"intent disconnect", with([](auto& in) { in.intent = "disconnect\n"; }), false, "intent"},
      {"no intent file", with([](auto& in) { in.intent.reset(); }), false, "intent"},
      {"odd intent", with([](auto& in) { in.intent = "connect\nconnect\n"; }), false, "intent"},
      {"no configuration", with([](auto& in) { in.config.reset(); }), false, "configuration"},
      {"bad interface name", with([](auto& in) { in.daemon.interfaceName = "../x"; }), false,
       "interface name"},
  };
  for (const auto& r : rows) {
    const auto plan = planBootKillSwitch(r.in);
    EXPECT_EQ(plan.install, r.install) << r.what;
    // Rows that install have an empty text here, which find() matches at position 0, so this
    // checks the wording of refusals only.
    EXPECT_NE(plan.reason.find(r.reason), std::string::npos) << r.what << ": " << plan.reason;
    if (!r.install) {
      EXPECT_FALSE(plan.reason.empty()) << r.what;
    }
  }
}

// Numeric endpoints are let through (once each); names cannot be resolved
// before the network, so none of their addresses is.
TEST(BootKillSwitch, LetsNumericEndpointsThroughAndHoldsNamesBack) {
  const auto plan = planBootKillSwitch({true, {true, "wg7"}, "connect\n", std::string(kConfig)});
  ASSERT_TRUE(plan.install);
  EXPECT_EQ(plan.tunnel, "wg7");
  EXPECT_EQ(plan.endpoints, (std::vector<EndpointAddress>{{"198.51.100.7", 51820, false},
                                                          {"fd00::9", 51820, true}}));
  EXPECT_EQ(plan.heldBack, std::vector<std::string>{"vpn.example.org"});

  // With only a host name the table still goes in, with no endpoint let through; an empty list
  // must not turn into a refusal.
  const auto names = planBootKillSwitch(
      {true, {true, "vantelmoor"}, "connect\n", "[Peer]\nEndpoint = vpn.example.org:1\n"});
  ASSERT_TRUE(names.install);
  EXPECT_TRUE(names.endpoints.empty());
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
