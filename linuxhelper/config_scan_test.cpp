/*
 * Feeds small configurations to scanConfig and configEntries and compares whole results, so an
 * extra hook or entry fails as surely as a missing one. The two tests together pin down how
 * comments, section headers, letter case and line ends are read.
 */
#include "config_scan.h"

#include <gtest/gtest.h>

namespace vantelmoor::linuxhelper {
namespace {

// An expected {} means no DNS and no hooks. "preup" is reported as "PreUp", because the scan
// stores its own spelling of the key. "[ Interface ]" opens nothing: trimming removes only outer
// space, so the inner spaces make it a different header.
TEST(ConfigScan, FindsWhatWgQuickActsOn) {
  struct Row {
    std::string name;
    std::string text;
    ConfigFacts expected;
  };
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

// Key lines with their sections, numbered so that two peers stay apart.
TEST(ConfigScan, ListsEntriesBySection) {
  // Only the first "=" splits, so "PublicKey = a=" keeps the value "a=". The unknown [Other] still
  // raises the section number to 4 but leaves the name empty, and the last line, having no "=",
  // gives no entry.
  const auto entries = configEntries(
      "Stray = 1\n[Interface] # c\n DNS = 10.0.0.1 , x # y\n\n[Peer]\nPublicKey = a=\n"
      "[Peer]\r\nEndpoint=h:1\r\n[Other]\nKey = v\nnot a key line\n");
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
