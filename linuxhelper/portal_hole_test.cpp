/*
 * Checks how the portal hole reads nameservers, picks a source, parses the fwmark and its
 * subcommands, and whether nft accepts its scripts. Most cases compare strings or parsed values in
 * memory; the one about sources writes small resolv.conf files to a temporary directory, and the
 * last runs the real nft in check mode and is skipped without root or nft.
 */
#include "portal_hole.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "command_line.h"
#include "host.h"
#include "kill_switch.h"
#include "test_temp_dir.h"

namespace vantelmoor::linuxhelper {
namespace {

TEST(PortalHole, ReadsNameserversWithoutLoopbackOrRepeats) {
  EXPECT_EQ(nameserversOf("# from DHCP\nnameserver 192.0.2.53\n"
                          "nameserver 127.0.0.53\n"
                          "  nameserver\t198.51.100.1 # second\n"
                          "nameserver ::1\n"
                          "nameserver fe80::1%eth0\n"
                          "nameserver 192.0.2.53\n"
                          "nameserverx 203.0.113.9\n"
                          "nameserver not-an-address\n"
                          "search example.org\r\n"
                          "nameserver 2001:db8::53\r\n"),
            (std::vector<std::string>{"192.0.2.53", "198.51.100.1", "fe80::1", "2001:db8::53"}));
}

TEST(PortalHole, TakesTheFirstSourceWithUplinkServers) {
  const TempDir dir("portal-dns");
  // Stops here if there is no directory: with an empty path the files below would be written to
  // the root directory.
  ASSERT_FALSE(dir.path().empty());
  const auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read. Writing the same name again replaces the old content.
    std::ofstream(dir.path() + "/" + name) << text;
    return dir.path() + "/" + name;
  };
  UplinkDnsSources sources;
  sources.savedResolvConf = dir.path() + "/absent";
  // resolved's list names the tunnel's server too once it is up.
  sources.resolvedList = write("resolved", "nameserver 10.213.0.2\nnameserver 192.0.2.1\n");
  sources.liveResolvConf = write("live", "nameserver 192.0.2.99\n");
  EXPECT_EQ(uplinkDnsServers(sources, {"10.213.0.2"}), std::vector<std::string>{"192.0.2.1"});
  // Only the stub and the tunnel's server: the next source.
  sources.resolvedList = write("resolved", "nameserver 10.213.0.2\n");
  EXPECT_EQ(uplinkDnsServers(sources, {"10.213.0.2"}), std::vector<std::string>{"192.0.2.99"});
  // The helper's copy of the host's resolv.conf comes first.
  sources.savedResolvConf = write("saved", "nameserver 198.51.100.7\n");
  // The other two files still exist and name other servers, so this result shows the order of the
  // sources.
  EXPECT_EQ(uplinkDnsServers(sources, {}), std::vector<std::string>{"198.51.100.7"});
}

TEST(PortalHole, ReadsTheTunnelsFwmark) {
  EXPECT_EQ(parseFwmark("0xca6c\n"), 51820u);
  EXPECT_EQ(parseFwmark("51820\n"), 51820u);
  // Each string fails a different way: no digits, nothing at all, an empty rest after the prefix,
  // the zero that means no mark, bad hex digits, and a value of 33 bits.
  for (const char* none : {"off\n", "", "0x\n", "0\n", "0xzz\n", "0x1ffffffff\n"}) {
    EXPECT_EQ(parseFwmark(none), std::nullopt) << none;
  }
}

TEST(PortalHole, ParsesItsSubcommands) {
  struct Row {
    std::vector<std::string_view> args;
    int seconds;  // 0: refused
  };
  // 1 and 900 are the limits themselves, with 0 and 901 just outside them. A missing or
  // non-numeric time is refused, and so is --seconds on portal-close.
  const std::vector<Row> rows = {
      {{"portal-open", "--tunnel-name", "wg0", "--seconds", "300"}, 300},
      {{"portal-open", "--tunnel-name", "wg0", "--seconds=1"}, 1},
      {{"portal-open", "--tunnel-name", "wg0", "--seconds", "900"}, 900},
      {{"portal-open", "--tunnel-name", "wg0", "--seconds", "901"}, 0},
      {{"portal-open", "--tunnel-name", "wg0", "--seconds", "0"}, 0},
      {{"portal-open", "--tunnel-name", "wg0", "--seconds", "5m"}, 0},
      {{"portal-open", "--tunnel-name", "wg0"}, 0},
      {{"portal-close", "--tunnel-name", "wg0", "--seconds", "5"}, 0},
  };
  for (const auto& r : rows) {
    const auto parsed = parseCommandLine(r.args);
    // A refusal comes back as the string alternative of the variant, which holds the error text.
    if (r.seconds == 0) {
      EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << r.args.back();
    } else {
      // The streamed std::get is evaluated only when the assertion fails, when the variant holds
      // the string; on success it would throw.
      ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << std::get<std::string>(parsed);
      EXPECT_EQ(std::get<CommandLine>(parsed).portalSeconds, r.seconds);
    }
  }
  const std::vector<std::string_view> close = {"portal-close", "--tunnel-name", "wg0"};
  const auto parsed = parseCommandLine(close);
  ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed));
  EXPECT_EQ(std::get<CommandLine>(parsed).command, Subcommand::kPortalClose);
}

// What nft itself accepts: the kill switch followed by an open hole (both
// families of DNS server) and by its closing, in one checked transaction.
TEST(PortalHole, ScriptsAreValidNft) {
  const auto env = childEnvironment({});
  if (::geteuid() != 0 || !findExecutable("nft", *environmentValue(env, "PATH"))) {
    GTEST_SKIP() << "needs root and nft";
  }
  const TempDir dir("portal-nft");
  ASSERT_FALSE(dir.path().empty());
  SpawnSettings spawn;
  spawn.environment = env;
  // No server, one family, then both with two IPv4 servers, which covers the omitted element lines
  // and the comma between elements.
  for (const auto& dns : std::vector<std::vector<std::string>>{
           {}, {"192.0.2.53"}, {"192.0.2.53", "2001:db8::53", "198.51.100.1"}}) {
    const std::string path = dir.path() + "/check.nft";
    // Without a mark the two chains stay empty; with one, the marking and masquerade rules are
    // checked as well.
    for (const auto fwmark :
         {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(51820)}) {
      // The kill switch must come first, because its script makes the table and sets that the
      // other two refer to.
      std::ofstream(path) << killSwitchScript("wg7", {})
                          << portalOpenScript(300, dns, "wg7", fwmark) << portalCloseScript();
      // --check validates the transaction without applying it, so the machine's own rules stay as
      // they were.
      const auto r = runChild({"nft", "--check", "-f", path}, spawn);
      EXPECT_TRUE(r.ok()) << r.err << portalOpenScript(300, dns, "wg7", fwmark);
    }
  }
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
