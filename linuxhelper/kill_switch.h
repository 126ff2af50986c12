// The opt-in kill switch: an nftables table of the helper's own that lets
// the host send only through the tunnel and loopback, to the peer's
// endpoint (so the tunnel can be rebuilt) and DHCP (so the link keeps its
// address). It outlives the helper on purpose: a crash leaves the host
// closed, and only a disconnect opens it again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "name_lookup.h"
#include "process.h"

namespace vantelmoor::linuxhelper {

// The table, in the inet family so one table covers IPv4 and IPv6.
inline constexpr std::string_view kKillSwitchFamily = "inet";
inline constexpr std::string_view kKillSwitchTable = "vantelmoor";

// A peer endpoint as written in the configuration, split into host and
// port; nothing when malformed.
std::optional<EndpointHostPort> splitEndpoint(std::string_view endpoint);

// The Endpoint of every [Peer] of a wg-quick configuration, in file order.
std::vector<EndpointHostPort> peerEndpoints(std::string_view configText);

// Resolves host names (lookupEndpoints: within its 1 s budget; numeric
// addresses are taken as they are). The failure sentence when a name does
// not resolve.
std::variant<std::vector<EndpointAddress>, std::string> resolveEndpoints(
    const std::vector<EndpointHostPort>& endpoints);

// The nft script that replaces the table atomically (one transaction: the
// old table, if any, goes in the same step the new one arrives, so there is
// no moment without it) with: output dropped unless it leaves through
// loopback or `tunnel`, goes to one of `endpoints` over UDP, is DHCP or
// DHCPv6, or is IPv6 neighbour discovery; forwarded traffic likewise.
std::string killSwitchScript(const std::string& tunnel,
                             const std::vector<EndpointAddress>& endpoints);

// `nft` command lines that let one more endpoint through (after the peer's
// host name has moved to a new address).
std::vector<std::string> killSwitchAddEndpointCommand(const EndpointAddress& endpoint);

// Installs (or replaces) the table from `script`, which is written to
// `scriptPath` for nft to read. The failure sentence, or nothing.
std::optional<std::string> installKillSwitch(const std::string& script,
                                             const std::string& scriptPath,
                                             const SpawnSettings& spawn);

// Removes the table (through libnftables: no nft process); a missing table
// (or a kernel without nftables, which cannot have one) is no error. The
// failure sentence, or nothing.
std::optional<std::string> removeKillSwitch();

}  // namespace vantelmoor::linuxhelper
