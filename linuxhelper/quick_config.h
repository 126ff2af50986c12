// A wg-quick configuration read and checked as a whole before anything on the
// host changes: wg-quick's own [Interface] keys (Address, DNS, MTU, Table,
// the four hooks, SaveConfig) taken apart, and the rest, the keys that `wg
// setconf` reads, checked as wg would check them and handed on unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantelmoor::linuxhelper {

// An IPv4 or IPv6 address with a prefix length.
struct IpPrefix {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  int length = 0;

  int bitCount() const { return v6 ? 128 : 32; }
  // The same prefix with the host bits cleared.
  IpPrefix masked() const;
  // Whether `other` lies inside this prefix.
  bool contains(const IpPrefix& other) const;
  // "10.0.0.0/8", "fd00::/64".
  std::string text() const;
  bool operator==(const IpPrefix&) const = default;
};

// "ADDRESS[/LENGTH]"; without a length the whole address (/32, /128).
std::optional<IpPrefix> parseIpPrefix(std::string_view text);

// Where wg-quick puts the routes of AllowedIPs: the main table with policy
// routing for a default route (auto, also when unset), nowhere (off), or
// one table (a number, or the names main, default and local).
struct RouteTable {
  enum class Kind { kAuto, kOff, kNumber };
  Kind kind = Kind::kAuto;
  std::uint32_t number = 0;
  bool operator==(const RouteTable&) const = default;
};

struct QuickPeer {
  std::vector<IpPrefix> allowedIps;  // masked, in file order
  std::optional<std::string> endpoint;
  bool operator==(const QuickPeer&) const = default;
};

struct QuickConfig {
  std::vector<IpPrefix> addresses;  // as written (host bits kept)
  std::optional<int> mtu;
  RouteTable table;
  std::vector<std::string> dnsServers;
  std::vector<std::string> dnsSearch;
  std::vector<std::string> preUp, postUp, preDown, postDown;
  std::optional<std::uint32_t> fwMark;  // FwMark, when set and not off/0
  std::vector<QuickPeer> peers;
  // The lines for `wg setconf`: every line wg-quick does not take for
  // itself, byte for byte.
  std::string wgText;

  bool hasHooks() const {
    return !preUp.empty() || !postUp.empty() || !preDown.empty() || !postDown.empty();
  }
  bool operator==(const QuickConfig&) const = default;
};

// Reads `text` as wg-quick and then wg read it (sections, comments, letter
// case and white space by their rules) and refuses, with one sentence naming
// the line, what either would refuse and what the helper does not do
// (SaveConfig = true). Written by hand: the rules are those two programs'
// own.
std::variant<QuickConfig, std::string> parseQuickConfig(std::string_view text);

// The hook commands with "%i" replaced by the interface name, as wg-quick
// runs them.
std::string expandHook(std::string_view hook, std::string_view tunnel);

// The masked AllowedIPs of every peer in wg-quick's order for adding routes
// (`sort -nr -k 2 -t /` of wg's list: longest prefix first, then by text
// descending; duplicates dropped).
std::vector<IpPrefix> routePrefixes(const QuickConfig& config);

// Whether the peers' AllowedIPs include a default route (0.0.0.0/0 or
// ::/0), or prefixes that together cover a whole family as one does
// (0.0.0.0/1 and 128.0.0.0/1): a full tunnel, whose DNS answers every name.
// Otherwise the tunnel is split (a company network, a home lab).
bool routesEverything(const QuickConfig& config);

}  // namespace vantelmoor::linuxhelper
