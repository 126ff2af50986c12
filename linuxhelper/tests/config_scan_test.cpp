/*
 * Checks scanConfig against a table of configuration texts, each with the facts expected from it:
 * whether DNS is set and which hooks are present. The rows fix the parsing rules: only an
 * `[Interface]` section counts, also when reopened after a peer, names match in any case, and
 * comments, CRLF endings and a missing last line feed do not disturb the result.
 */
#include "config_scan.h"

#include <gtest/gtest.h>

namespace vantelmoor::linuxhelper {
namespace {

TEST(ConfigScan, FindsWhatWgQuickActsOn) {
  struct row {
    std::string name;
    std::string text;
    configFacts expected;
  };
  // An empty `{}` expects no DNS and no hooks. Hook names come back in their usual spelling, so
  // `preup = c` yields PreUp, while PostUpX matches nothing.
  const std::vector<row> rows = {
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

}  // namespace
}  // namespace vantelmoor::linuxhelper
