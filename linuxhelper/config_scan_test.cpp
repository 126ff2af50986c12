/*
 * Checks three readings of a WireGuard configuration text: scanConfig reports whether DNS is set
 * and which hooks are present, withoutInterfaceDns returns the text less its DNS lines, and
 * configEntries lists key lines with their sections. The first two tests walk tables of named
 * rows, and a failing row prints its name. The second test also feeds the stripped text back into
 * scanConfig, so the two functions have to agree on which lines count as DNS.
 */
#include "config_scan.h"

#include <gtest/gtest.h>

namespace vantelmoor::linuxhelper {
namespace {

TEST(ConfigScan, FindsWhatWgQuickActsOn) {
  struct Row {
    std::string name;
    std::string text;
    ConfigFacts expected;
  };
  // Each expected value is the DNS flag, then the hook names; {} stands for no DNS and no hooks.
  // Hook names come back in one fixed spelling whatever the file uses, so preup is expected as
  // PreUp.
  const std::vector<Row> rows = {
      {"plain", "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n", {}},
      {"dns", "[Interface]\nDNS = 10.0.0.1\n[Peer]\n", {true, {}}},
      {"dns any case, no spaces", "[interface]\ndns=10.0.0.1\n", {true, {}}},
      {"dns with trailing comment", "[Interface]\nDNS = 1.1.1.1 # resolver\n", {true, {}}},
      {"dns commented out", "[Interface]\n# DNS = 1.1.1.1\n;x\n", {}},
      {"dns in peer section", "[Interface]\n[Peer]\nDNS = 1.1.1.1\n", {}},
      {"dns before any section", "DNS = 1.1.1.1\n[Interface]\n", {}},
      {"header with comment still a header", "[Interface] # mine\nDNS = 1.1.1.1\n", {true, {}}},
      {"spaced header is not Interface", "[ Interface ]\nDNS = 1.1.1.1\n", {}},
      {"crlf lines", "[Interface]\r\nDNS = 1.1.1.1\r\n", {true, {}}},
      {"hooks in file order",
       "[Interface]\nPostUp = a\nPreDown = b\npreup = c\nPostDown = d\n",
       {false, {"PostUp", "PreDown", "PreUp", "PostDown"}}},
      {"hook in peer section ignored", "[Interface]\n[Peer]\nPostUp = x\n", {}},
      {"interface reopened", "[Interface]\n[Peer]\n[Interface]\nPostUp = x\n", {false, {"PostUp"}}},
      {"key containing hook name", "[Interface]\nPostUpX = a\n", {}},
      {"no final line feed", "[Interface]\nPostUp = a", {false, {"PostUp"}}},
  };
  for (const auto& r : rows) EXPECT_EQ(scanConfig(r.text), r.expected) << r.name;
}

// The copy handed to wg-quick where resolvconf is missing: only the DNS lines
// of Interface sections go; everything else stays byte for byte.
TEST(ConfigScan, DropsOnlyTheInterfaceDnsLines) {
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
  };
  // A dropped line takes its own line ending with it and leaves its neighbours' alone. In the row
  // whose last line has no line feed, the result therefore still ends with the one after
  // PrivateKey.
  const std::vector<Row> rows = {
      {"no dns", "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\n",
       "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\n"},
      {"dns between keys, peer untouched",
       "[Interface]\nPrivateKey = k\nDNS = 10.0.0.1, 10.0.0.2\nAddress = 10.0.0.2/32\n\n"
       "[Peer]\nPublicKey = p\nAllowedIPs = 0.0.0.0/0\n",
       "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n\n"
       "[Peer]\nPublicKey = p\nAllowedIPs = 0.0.0.0/0\n"},
      {"crlf kept", "[Interface]\r\nPrivateKey = k\r\nDNS = 1.1.1.1\r\n[Peer]\r\nPublicKey = p\r\n",
       "[Interface]\r\nPrivateKey = k\r\n[Peer]\r\nPublicKey = p\r\n"},
      {"any case, spacing and trailing comment",
       "[interface]\n  dns=1.1.1.1\n\tDns = 9.9.9.9 # filtered\nMTU = 1420\n",
       "[interface]\nMTU = 1420\n"},
      {"several interface sections", "[Interface]\nDNS = a\n[Peer]\n[Interface]\nDNS = b\nX = y\n",
       "[Interface]\n[Peer]\n[Interface]\nX = y\n"},
      {"comments and look-alikes kept",
       "[Interface]\n# DNS = 1.1.1.1\nDNSX = 1\nPostUp = echo DNS = 1\n",
       "[Interface]\n# DNS = 1.1.1.1\nDNSX = 1\nPostUp = echo DNS = 1\n"},
      {"dns outside interface kept", "DNS = 0\n[Peer]\nDNS = 1\n[ Interface ]\nDNS = 2\n",
       "DNS = 0\n[Peer]\nDNS = 1\n[ Interface ]\nDNS = 2\n"},
      {"header with comment", "[Interface] # mine\nDNS = 1.1.1.1\n", "[Interface] # mine\n"},
      {"last line without line feed", "[Interface]\nPrivateKey = k\nDNS = 1.1.1.1",
       "[Interface]\nPrivateKey = k\n"},
      {"empty", "", ""},
  };
  for (const auto& r : rows) {
    const auto stripped = withoutInterfaceDns(r.text);
    EXPECT_EQ(stripped, r.expected) << r.name;
    // Holds even for the row that keeps its DNS lines, because they stand outside an Interface
    // section and scanConfig does not count them.
    EXPECT_FALSE(scanConfig(stripped).setsDns) << r.name;
    // The look-alikes row gives this check its weight: its PostUp command contains "DNS = 1" and
    // the hook must survive.
    EXPECT_EQ(scanConfig(stripped).hooks, scanConfig(r.text).hooks) << r.name;
  }
}

// Key lines with their sections, numbered so that two peers stay apart.
TEST(ConfigScan, ListsEntriesBySection) {
  const auto entries = configEntries(
      "Stray = 1\n[Interface] # c\n DNS = 10.0.0.1 , x # y\n\n[Peer]\nPublicKey = a=\n"
      "[Peer]\r\nEndpoint=h:1\r\n[Other]\nKey = v\nnot a key line\n");
  // The number rises by one at each header, with 0 for keys before the first. [Other] still takes
  // number 4 although its name is reported as empty. Only the first equals sign splits a line, so
  // "a=" keeps its own.
  const std::vector<ConfigEntry> expected = {
      {0, "", "Stray", "1"},
      {1, "Interface", "DNS", "10.0.0.1 , x"},
      {2, "Peer", "PublicKey", "a="},
      {3, "Peer", "Endpoint", "h:1"},
      {4, "", "Key", "v"},
  };
  EXPECT_EQ(entries, expected);
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
