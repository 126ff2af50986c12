/*
 * Covers the way from endpoint text to a rule set that `nft` accepts. Splitting, resolving and the
 * text checks on the script run anywhere, since they use only numeric addresses and no child
 * process. The final check passes the same scripts to the real `nft`.
 */
#include "kill_switch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host.h"
#include "test_temp_dir.h"

namespace vantelmoor::linuxhelper {
namespace {

TEST(KillSwitch, SplitsEndpoints) {
  struct Row {
    std::string text;
    std::optional<EndpointHostPort> expected;
  };
  // The refused rows each break one rule: IPv6 without brackets, no port, port 0, a port above
  // 65535, no host, and a bracket without its colon.
  const std::vector<Row> rows = {
      {"192.0.2.1:51820", EndpointHostPort{"192.0.2.1", "51820"}},
      {"vpn.example.org:443", EndpointHostPort{"vpn.example.org", "443"}},
      {"[fd00::1]:51820", EndpointHostPort{"fd00::1", "51820"}},
      {"fd00::1:51820", std::nullopt},
      {"192.0.2.1", std::nullopt},
      {"192.0.2.1:0", std::nullopt},
      {"192.0.2.1:70000", std::nullopt},
      {":51820", std::nullopt},
      {"[fd00::1]51820", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(splitEndpoint(r.text), r.expected) << r.text;
  // An Endpoint under [Interface] does not count and a peer without one adds nothing. The last
  // peer shows that a lower-case key, missing spaces and a trailing comment are all accepted.
  EXPECT_EQ(peerEndpoints("[Interface]\nEndpoint = 10.0.0.9:1\n[Peer]\nEndpoint = a.example:1\n"
                          "[Peer]\nPublicKey = x\n[Peer]\nendpoint=[fd00::2]:2 # v6\n"),
            (std::vector<EndpointHostPort>{{"a.example", "1"}, {"fd00::2", "2"}}));
}

// The third endpoint repeats the first and must vanish, while the order of the others is kept.
TEST(KillSwitch, ResolvesNumericEndpointsWithoutDuplicates) {
  const auto got =
      resolveEndpoints({{"192.0.2.1", "51820"}, {"fd00::1", "1"}, {"192.0.2.1", "51820"}});
  const auto* list = std::get_if<std::vector<EndpointAddress>>(&got);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list,
            (std::vector<EndpointAddress>{{"192.0.2.1", 51820, false}, {"fd00::1", 1, true}}));
}

// nft itself judges the script (check mode: nothing is installed). Needs
// root for nft's netlink socket; skipped without nft or root.
TEST(KillSwitch, ScriptIsAcceptedByNft) {
  // No endpoints, IPv4 only, and both families: between them each set is written both with and
  // without its elements line.
  const std::vector<std::vector<EndpointAddress>> cases = {
      {}, {{"192.0.2.1", 51820, false}}, {{"192.0.2.1", 1, false}, {"fd00::1", 2, true}}};
  for (const auto& endpoints : cases) {
    const auto script = killSwitchScript("wg7", endpoints);
    EXPECT_NE(script.find("oifname \"wg7\" accept"), std::string::npos) << script;
    EXPECT_NE(script.find("policy drop"), std::string::npos) << script;
    for (const auto& e : endpoints) {
      EXPECT_NE(script.find(e.address + " . " + std::to_string(e.port)), std::string::npos)
          << script;
    }
  }
  const auto env = childEnvironment({});
  // Comes after the text checks, so those still run where this part is skipped. `nft` is searched
  // for on the PATH the child will get, not on the test's own.
  if (::geteuid() != 0 || !findExecutable("nft", *environmentValue(env, "PATH"))) {
    GTEST_SKIP() << "needs root and nft";
  }
  const TempDir dir("nft-test");
  ASSERT_FALSE(dir.path().empty());
  SpawnSettings spawn;
  spawn.environment = env;
  for (const auto& endpoints : cases) {
    const std::string path = dir.path() + "/check.nft";
    std::ofstream(path) << killSwitchScript("wg7", endpoints);
    // The child exits with an error if any line does not parse or refers to something undeclared,
    // and its message is shown on failure.
    const auto r = runChild({"nft", "--check", "-f", path}, spawn);
    EXPECT_TRUE(r.ok()) << r.err;
  }
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
