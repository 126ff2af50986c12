#include "quick_config.h"

#include <gtest/gtest.h>

namespace vantelmoor::linuxhelper {
namespace {

// Keys have to be well formed even in a test, since the parser checks length and format:
// `PrivateKey = short' is refused below.
const std::string kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// Each extra must end in its own newline, because the next text is appended directly; without it
// `[Peer]' would be glued to the last interface line. peerExtra may open further [Peer] sections.
std::string base(std::string_view interfaceExtra, std::string_view peerExtra = "") {
  return "[Interface]\nPrivateKey = " + kKey + "\n" + std::string(interfaceExtra) +
         "[Peer]\nPublicKey = " + kPub + "\nEndpoint = 192.0.2.1:51820\n" + std::string(peerExtra);
}

TEST(QuickConfig, TakesWgQuickKeysAndPassesTheRestToWg) {
  // Seven of the eight extra interface lines are wg-quick's own, so seven blank lines stand before
  // FwMark in wgText. That way a line number reported for wgText also fits the input.
  const auto parsed = parseQuickConfig(base(
      "Address = 10.0.0.2/24, fd00::2/64\naddress=10.9.0.1 # second\nMTU = 1380\nTable = 1234\n"
      "DNS = 10.0.0.1, corp.example,fd00::1 lan\nPostUp = echo %i up\nSaveConfig = false\n"
      "FwMark = 0x10\n",
      "AllowedIPs = 10.0.0.7/24, ::/0\nPersistentKeepalive = 25\n"));
  // The streamed std::get runs only when the assertion fails, when the variant does hold the
  // string; on success it would throw.
  ASSERT_TRUE(std::holds_alternative<QuickConfig>(parsed)) << std::get<std::string>(parsed);
  const auto& c = std::get<QuickConfig>(parsed);
  // Address lines add up: two entries from the first, one from the second, which is in lower case
  // and ends in a comment. The size is asserted first because the lines below index the vector.
  ASSERT_EQ(c.addresses.size(), 3U);
  EXPECT_EQ(c.addresses[0].text(), "10.0.0.2/24");
  EXPECT_EQ(c.addresses[1].text(), "fd00::2/64");
  // An address without a prefix length stands for one host, hence /32.
  EXPECT_EQ(c.addresses[2].text(), "10.9.0.1/32");
  EXPECT_EQ(c.mtu, 1380);
  EXPECT_EQ(c.table, (RouteTable{RouteTable::Kind::kNumber, 1234}));
  // One DNS line is split at commas and blanks alike; IP addresses become servers, other words
  // search domains, both in their written order.
  EXPECT_EQ(c.dnsServers, (std::vector<std::string>{"10.0.0.1", "fd00::1"}));
  EXPECT_EQ(c.dnsSearch, (std::vector<std::string>{"corp.example", "lan"}));
  // The hook is stored with %i still in it; only expandHook puts the interface name in.
  EXPECT_EQ(c.postUp, (std::vector<std::string>{"echo %i up"}));
  EXPECT_EQ(c.fwMark, 16U);
  ASSERT_EQ(c.peers.size(), 1U);
  ASSERT_EQ(c.peers[0].allowedIps.size(), 2U);
  EXPECT_EQ(c.peers[0].allowedIps[0].text(), "10.0.0.0/24");  // masked, as wg stores it
  EXPECT_EQ(c.peers[0].endpoint, "192.0.2.1:51820");
  // wg gets its own lines unchanged and a blank line for each of wg-quick's.
  EXPECT_EQ(c.wgText, "[Interface]\nPrivateKey = " + kKey + "\n\n\n\n\n\n\n\nFwMark = 0x10\n" +
                          "[Peer]\nPublicKey = " + kPub +
                          "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.0.0.7/24, ::/0\n"
                          "PersistentKeepalive = 25\n");
  EXPECT_EQ(expandHook(c.postUp[0], "wg7"), "echo wg7 up");
}

TEST(QuickConfig, ReadsTableAndFwMarkAsWgQuickAndWgDo) {
  // A `{}' table is a default-constructed RouteTable, expected both without a Table line and for
  // auto.
  struct Row {
    std::string line;
    RouteTable table;
    std::optional<std::uint32_t> mark;
  };
  // FwMark follows C's number prefixes, so 010 is octal and gives 8. Both off and 0 leave the mark
  // unset, and `table = OFF' shows that case matters neither in key nor value.
  const std::vector<Row> rows = {
      {"", {}, std::nullopt},
      {"Table = auto\n", {}, std::nullopt},
      {"Table = off\n", {RouteTable::Kind::kOff, 0}, std::nullopt},
      {"table = OFF\n", {RouteTable::Kind::kOff, 0}, std::nullopt},
      {"Table = main\n", {RouteTable::Kind::kNumber, 254}, std::nullopt},
      {"FwMark = 51820\n", {}, 51820},
      {"FwMark = off\n", {}, std::nullopt},
      {"FwMark = 0\n", {}, std::nullopt},
      {"FwMark = 010\n", {}, 8},
  };
  for (const auto& r : rows) {
    const auto parsed = parseQuickConfig(base(r.line));
    ASSERT_TRUE(std::holds_alternative<QuickConfig>(parsed)) << r.line;
    EXPECT_EQ(std::get<QuickConfig>(parsed).table, r.table) << r.line;
    EXPECT_EQ(std::get<QuickConfig>(parsed).fwMark, r.mark) << r.line;
  }
}

// Everything wg-quick or wg would refuse (and SaveConfig = true) is refused
// with the line's number, before anything changes on the host.
TEST(QuickConfig, RefusesWithTheLine) {
  // The sentence need only occur somewhere in the refusal, so many rows give just the part that
  // tells their case apart.
  struct Row {
    std::string text;
    std::string sentence;
  };
  const std::vector<Row> rows = {
      {base("Address = 10.0.0.300/24\n"),
       "The configuration cannot be used: line 3: Address `10.0.0.300/24' is not an IP address "
       "with an optional prefix length"},
      {base("Address = 10.0.0.2/33\n"), "line 3: Address `10.0.0.2/33'"},
      {base("MTU = big\n"), "line 3: MTU `big' is not a number from 68 to 65535"},
      {base("MTU = 20\n"), "line 3: MTU `20'"},
      {base("Table = 0\n"), "line 3: Table `0' is neither off, auto nor a routing table number"},
      {base("Table = mytable\n"), "line 3: Table `mytable'"},
      {base("SaveConfig = maybe\n"), "line 3: SaveConfig `maybe' is neither true nor false"},
      {base("SaveConfig = true\n"),
       "The configuration has SaveConfig = true (line 3), which would rewrite it"},
      {"[Interface]\nPrivateKey = short\n",
       "WireGuard rejected the configuration: Key is not the correct length or format (line 2)"},
      {base("", "PresharedKey = nope\n"), "Key is not the correct length or format (line 6)"},
      {base("ListenPrt = 1\n"), "WireGuard rejected the configuration: Line unrecognized (line 3)"},
      {base("", "DNS = 10.0.0.1\n"), "Line unrecognized (line 6)"},
      {"PrivateKey = " + kKey + "\n", "Line unrecognized (line 1)"},
      {base("", "AllowedIPs = 10.0.0.0/8,bogus\n"), "Unable to parse IP address `bogus' (line 6)"},
      {base("", "PersistentKeepalive = often\n"), "neither \"off\" nor a number (line 6)"},
      {base("FwMark = 0x1g\n"), "Fwmark is neither \"off\" nor a 32-bit number (line 3)"},
      {base("", "Endpoint = nowhere\n"), "Unable to parse endpoint; it needs a host and a port"},
      {"[Interface]\n[Peer]\nEndpoint = 192.0.2.1:1\n[Peer]\nPublicKey = " + kPub + "\n",
       "A peer is missing a public key (line 2)"},
      {base("", "[Foo]\n"), "Line unrecognized (line 6)"},
  };
  for (const auto& r : rows) {
    const auto parsed = parseQuickConfig(r.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << r.text;
    EXPECT_NE(std::get<std::string>(parsed).find(r.sentence), std::string::npos)
        << std::get<std::string>(parsed);
  }
}

TEST(QuickConfig, RoutesLongestPrefixFirstWithoutDuplicates) {
  const auto parsed =
      parseQuickConfig(base("", "AllowedIPs = 0.0.0.0/0, 10.1.0.0/16\n[Peer]\nPublicKey = " + kPub +
                                    "\nAllowedIPs = 10.1.2.3/32, 10.1.9.9/16, ::/0\n"));
  ASSERT_TRUE(std::holds_alternative<QuickConfig>(parsed)) << std::get<std::string>(parsed);
  std::vector<std::string> texts;
  for (const auto& p : routePrefixes(std::get<QuickConfig>(parsed))) texts.push_back(p.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.1.2.3/32", "10.1.0.0/16", "::/0", "0.0.0.0/0"}));
}

// A full tunnel is one whose AllowedIPs, over all peers, include a default
// route or cover a whole family as one does; anything less is split.
TEST(QuickConfig, FullTunnelWhenAllowedIpsCoverAFamily) {
  struct Row {
    std::string allowed;  // the first peer's; "|" starts a second peer
    bool full;
  };
  const std::vector<Row> rows = {
      {"0.0.0.0/0", true},
      {"::/0", true},
      {"10.77.0.0/16, ::/0", true},
      {"0.0.0.0/1, 128.0.0.0/1", true},
      {"128.0.0.0/1|0.0.0.0/1", true},  // two peers together
      {"::/1, 8000::/1", true},
      {"10.77.0.0/16|0.0.0.0/0", true},  // the second peer carries everything
      {"10.77.0.0/16, fd77::/64", false},
      {"0.0.0.0/1", false},                            // half of IPv4
      {"0.0.0.0/1, 128.0.0.0/2, 192.0.0.0/3", false},  // 224.0.0.0/3 missing
      {"0.0.0.0/1, 128.0.0.0/1, 1.2.3.4/32", true},
      {"255.255.255.255/32", false},
      {"", false},
  };
  for (const auto& r : rows) {
    std::string peers = r.allowed;
    std::string extra;
    // The second peer's list is copied out before resize cuts it off the first one's.
    if (const auto bar = peers.find('|'); bar != std::string::npos) {
      extra = "[Peer]\nPublicKey = " + kPub + "\nAllowedIPs = " + peers.substr(bar + 1) + "\n";
      peers.resize(bar);
    }
    // An empty list leaves the AllowedIPs line out altogether instead of writing one without a
    // value.
    const auto parsed =
        parseQuickConfig(base("", (peers.empty() ? "" : "AllowedIPs = " + peers + "\n") + extra));
    ASSERT_TRUE(std::holds_alternative<QuickConfig>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(routesEverything(std::get<QuickConfig>(parsed)), r.full) << r.allowed;
  }
}

TEST(QuickConfig, PrefixContainment) {
  const auto net = *parseIpPrefix("10.0.0.0/24");
  EXPECT_TRUE(net.contains(*parseIpPrefix("10.0.0.9")));
  EXPECT_TRUE(net.contains(*parseIpPrefix("10.0.0.0/24")));
  EXPECT_FALSE(net.contains(*parseIpPrefix("10.0.0.0/16")));
  EXPECT_FALSE(net.contains(*parseIpPrefix("10.0.1.1")));
  EXPECT_FALSE(net.contains(*parseIpPrefix("::a00:1")));
  EXPECT_TRUE(parseIpPrefix("::/0")->contains(*parseIpPrefix("fd00::1")));
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
