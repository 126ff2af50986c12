// wg-quick's nftables rules for a tunnel that carries a default route, and
// running nft scripts in this process through libnftables (no nft process).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quick_config.h"

namespace vantelmoor::linuxhelper {

// The script wg-quick feeds to `nft -f` for one family when it adds a
// default route: table ip|ip6 wg-quick-TUNNEL with its three chains, a drop
// of packets to each of the tunnel's `addresses` that arrive on another
// interface from a non-local source, and the connection mark kept for UDP
// marked with `mark`.
std::string defaultRouteNftScript(const std::string& tunnel, bool v6, std::uint32_t mark,
                                  const std::vector<IpPrefix>& addresses);

// Runs `script` as `nft -f` would, as one transaction. The failure sentence
// (nft's first error line), or nothing.
std::optional<std::string> runNftScript(const std::string& script);

// An nftables table by family ("ip", "ip6", "inet", ...) and name.
struct NftTable {
  std::string family;
  std::string name;
};

// Deletes those of `tables` that are present, in one transaction; a table
// that is not there is no error, and neither is a kernel without nftables
// (which cannot have one). The failure sentence (nftables' first error
// line), or nothing.
std::optional<std::string> deleteTables(const std::vector<NftTable>& tables);

// Deletes the tables wg-quick-TUNNEL of both families where present.
void deleteDefaultRouteTables(const std::string& tunnel);

}  // namespace vantelmoor::linuxhelper
