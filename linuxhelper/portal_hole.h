// The portal hole: a brief, bounded opening in the kill switch so that a
// captive portal's login page can be answered while the tunnel cannot
// reach its peer. It lets through DNS (UDP and TCP 53) to the uplink's own
// servers and TCP 80 and 443 to any address; nothing else. Each element of
// the kill switch's portal sets carries its own nft timeout, so the hole
// closes at its deadline even when no one is left to close it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace vantelmoor::linuxhelper {

// How long a hole may stay open, in seconds (the daemon asks for whole
// minutes; tests ask for a few seconds).
inline constexpr int kPortalMinSeconds = 1;
inline constexpr int kPortalMaxSeconds = 15 * 60;

// The uplink's DNS servers as they were before the tunnel came up.
// Sources, the first that has any: the copy of resolv.conf the helper kept
// aside when it wrote its own (the host's servers before connect),
// systemd-resolved's list of every link's servers
// (/run/systemd/resolve/resolv.conf), the live /etc/resolv.conf. Loopback
// addresses (a local stub) and the tunnel's own servers are left out.
struct UplinkDnsSources {
  std::string savedResolvConf;  // the helper's copy, if any
  std::string resolvedList{"/run/systemd/resolve/resolv.conf"};
  std::string liveResolvConf{"/etc/resolv.conf"};
};
std::vector<std::string> uplinkDnsServers(const UplinkDnsSources& sources,
                                          const std::vector<std::string>& tunnelServers);

// The addresses of resolv.conf's nameserver lines, loopback and anything
// that is not a numeric address left out, in file order without repeats.
std::vector<std::string> nameserversOf(std::string_view resolvConfText);

// The nft script that opens the hole for `seconds` (a new request replaces
// an open hole: the sets are emptied first in the same transaction). With
// `fwmark`, the mark of a tunnel that takes the default route, the hole's
// packets are also routed around `tunnel` and leave with the uplink's
// address.
std::string portalOpenScript(int seconds, const std::vector<std::string>& dnsServers,
                             const std::string& tunnel, std::optional<std::uint32_t> fwmark);

// The fwmark of `wg show TUNNEL fwmark`'s answer ("0xca6c"); nothing for
// "off" or anything else.
std::optional<std::uint32_t> parseFwmark(std::string_view wgAnswer);

// The nft script that closes it.
std::string portalCloseScript();

// Runs `script` through nft (written to `scriptPath` first). The failure
// sentence, or nothing. Without the kill switch's table there is nothing
// blocking a portal: opening says so, closing is no error.
std::optional<std::string> applyPortalScript(const std::string& script,
                                             const std::string& scriptPath, bool closing,
                                             const SpawnSettings& spawn);

}  // namespace vantelmoor::linuxhelper
