// Bringing a WireGuard interface up and down the way wg-quick does, without
// wg-quick: the link, addresses, MTU and routes over rtnetlink, wg-quick's
// policy routing and nftables rules for a default route, keys and peers
// through one `wg setconf`, and the configuration's hooks at wg-quick's
// moments. Everything runs on the calling thread and blocks until done.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "host.h"
#include "quick_config.h"

namespace vantelmoor::linuxhelper {

// The userspace implementation's control sockets (wireguard-go's UAPI).
inline constexpr std::string_view kUapiDir = "/var/run/wireguard";
// The UAPI socket of `tunnel` (the directory is shared by every network
// namespace).
std::string uapiSocketPath(const std::string& tunnel);

struct BringUpResult {
  std::optional<std::string> problem;   // the failure sentence
  std::string notes;                    // lines for standard error
  std::optional<std::string> endpoint;  // the first peer's endpoint as wg shows it
};

// Brings `tunnel` up from `config` (already checked), in wg-quick's order:
// PreUp, the link (kind wireguard, else wireguard-go), `wg setconf` (its
// text written to `setconfPath` for the time of the call), addresses, MTU
// and link up, resolvconf when `resolvconf` is true, routes and policy
// routing, PostUp. Hooks run only when `allowHooks`. On failure what was
// done stays for teardownInterface, as after a crash.
BringUpResult bringUp(const HostEnvironment& env, const std::string& tunnel,
                      const QuickConfig& config, const std::string& setconfPath, bool resolvconf);

// Removes wg-quick's policy routing for `tunnel`: its rules (see
// teardownInterface) and its nftables tables, where present.
void releasePolicyRouting(const std::string& tunnel);

// While `tunnel` is up with wg-quick's policy routing (its fwmark, from
// `dump`, the output of `wg show NAME dump`, is the number of a table with
// a default route through the link): puts back the "not fwmark" and
// "suppress_prefixlength 0" rules of each such family when another program
// removed them (systemd-networkd drops every rule it did not make when it
// configures a link, e.g. when its carrier comes back), in wg-quick's
// order. Returns a line per family restored or not restored, or nothing.
// The caller holds the tunnel's lock, so no disconnect runs meanwhile.
std::string restorePolicyRules(const std::string& tunnel, std::string_view dump);

// Takes down what bringUp made of `tunnel` (or what wg-quick made): PreDown
// hooks of `config` when given and allowed, the policy routing when
// `routing` (releasePolicyRouting), the link, resolvconf's entry when
// `resolvconf`, PostDown hooks.
// `servers` pins the userspace implementation's processes serving the
// tunnel, if any: a TUN device of theirs goes by stopping them (SIGTERM,
// then the link's removal awaited as the kernel announces it), only
// otherwise by RTM_DELLINK. The failure sentence of the link's removal, or
// nothing; `notes` gets hook output.
std::optional<std::string> teardownInterface(const HostEnvironment& env, const std::string& tunnel,
                                             const QuickConfig* config, bool resolvconf,
                                             std::span<const UniqueFd> servers, bool routing,
                                             std::string& notes);

// Whether the interface of that name is WireGuard's: kind wireguard, or a
// TUN device that a userspace implementation serves through its UAPI
// socket.
bool isWireGuardInterface(const std::string& tunnel);

}  // namespace vantelmoor::linuxhelper
