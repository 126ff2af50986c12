// Applying the DNS servers of a tunnel's configuration to the host, whichever
// way the host resolves names: systemd-resolved (per-link servers on the
// tunnel, routing every domain through it, over its D-Bus API:
// resolved_links.h), resolvconf (called by the bring-up, as wg-quick calls
// it), or, with neither, the helper's own /etc/resolv.conf (or
// NetworkManager's file that it links to) with the original kept aside and
// restored byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace vantelmoor::linuxhelper {

enum class DnsMethod { kNone, kResolved, kResolvconf, kResolvConfFile };

// The word that status and the log use for each method: "systemd-resolved",
// "resolvconf", "resolv.conf"; "none" when the configuration has no DNS.
std::string_view dnsMethodWord(DnsMethod method);
std::optional<DnsMethod> dnsMethodFromWord(std::string_view word);

// The DNS key(s) of [Interface], split as wg-quick splits them: values are
// separated by commas or white space; one that is all digits and dots or
// contains a colon is a server, anything else a search domain.
struct DnsSettings {
  std::vector<std::string> servers;
  std::vector<std::string> searchDomains;

  bool empty() const { return servers.empty() && searchDomains.empty(); }
  bool operator==(const DnsSettings&) const = default;
};
DnsSettings interfaceDns(std::string_view configText);

// What the host offers for name resolution.
struct ResolverHost {
  bool resolvedRunning = false;  // systemd-resolved answers on the system bus
  bool hasResolvconf = false;    // resolvconf or openresolv is on PATH
  // The resolvconf on PATH is systemd-resolved's stand-in (a link to
  // resolvectl), which only works while resolved runs.
  bool resolvconfIsResolvectl = false;
};

// Looks for a resolvconf program on `pathValue` and tells resolvconf or
// openresolv from systemd-resolved's link to resolvectl. `resolvedRunning`
// is left for the caller (connectResolved in resolved_links.h).
ResolverHost probeResolvconf(std::string_view pathValue);

// systemd-resolved first (its resolvconf shim would only set the servers,
// not route every domain to them), then resolvconf, then the file.
DnsMethod chooseDnsMethod(const DnsSettings& settings, const ResolverHost& host);

// Which names the tunnel's servers answer. A full tunnel (an AllowedIPs
// prefix is a default route) sends every name to them. A split tunnel (a
// company network, a home lab) sends them only the configuration's search
// domains, and every other name where the host sent it before, so that the
// LAN's names keep resolving and the tunnel's server does not see every
// look-up. A split tunnel whose DNS line names no domain routes every name
// to its servers as before: with no domain to route by, the servers would
// get nothing. Only systemd-resolved routes by name; resolvconf and
// resolv.conf hand every name to the servers whatever this says.
enum class DnsRouting { kFull, kSplit };

// "full" or "split", as status and the record write it.
std::string_view dnsRoutingWord(DnsRouting routing);
std::optional<DnsRouting> dnsRoutingFromWord(std::string_view word);

// kSplit when `defaultRoute` is false (no AllowedIPs prefix is 0.0.0.0/0 or
// ::/0) and the DNS line names at least one search domain; else kFull.
DnsRouting chooseDnsRouting(const DnsSettings& settings, bool defaultRoute);

// The resolv.conf the helper writes while `tunnel` is up. Its first line
// marks it as the helper's, which is how a restore tells it from a file that
// something else wrote since.
std::string resolvConfText(const DnsSettings& settings, std::string_view tunnel);

// Where the file method works: the live resolv.conf, and in the helper's
// runtime directory the original's copy (`backup`) or, when there was no
// resolv.conf, a marker saying so (`absentMarker`).
struct ResolvConfPaths {
  std::string resolvConf{"/etc/resolv.conf"};
  std::string backup;
  std::string absentMarker;
};
ResolvConfPaths resolvConfPathsFor(const std::string& runtimeDir, const std::string& tunnel);

// NetworkManager's own resolv.conf, which /etc/resolv.conf links to where
// NetworkManager manages it as a link.
inline constexpr std::string_view kNetworkManagerResolvConf = "/run/NetworkManager/resolv.conf";

// The file that the file method writes for `live`: `live` itself, or, when
// it is a symbolic link to `managerFile` (NetworkManager's), that file.
// NetworkManager rewrites it when it applies its state; repairResolvConf
// puts the tunnel's servers back.
std::string resolvConfTarget(const std::string& live,
                             std::string_view managerFile = kNetworkManagerResolvConf);

// Keeps the original resolv.conf aside (unless a copy from an earlier,
// unfinished run is still there: that one is the original) and writes
// `text` in its place. At every moment the file is whole, the old or the
// new one, even for a helper killed half-way: a temporary file is flushed
// and renamed over it; only where the file is a mount point (a bind mount,
// as in containers and network namespaces), which no rename can replace,
// the whole text is written over it in one call before it is cut to the
// new length. Refuses a symbolic link: another program manages that file.
// Returns the failure sentence, or nothing.
std::optional<std::string> replaceResolvConf(const ResolvConfPaths& paths, std::string_view text);

struct RestoreOutcome {
  bool hadBackup = false;              // there was something to restore
  std::optional<std::string> problem;  // failure sentence
  std::optional<std::string> note;     // e.g. the file was changed by someone else meanwhile
};

// Puts the original back byte for byte (or removes the helper's file when
// there was none), the same way replaceResolvConf writes, and drops the
// copy. When the live file is no longer the
// helper's (something rewrote it meanwhile), that newer file is left as it
// is and only the copy is dropped. Nothing to do without a copy.
RestoreOutcome restoreResolvConf(const ResolvConfPaths& paths);

struct RepairOutcome {
  bool rewritten = false;              // the helper's file was written again
  std::optional<std::string> problem;  // failure sentence
};

// While the tunnel is up with the file method: when another program has
// rewritten the file (NetworkManager at a reload, a DHCP renewal or a roam;
// a DHCP client), that version becomes the one a disconnect restores (it is
// the host's current state) and `text` is written again, the same way
// replaceResolvConf writes. Nothing to do while the file is the helper's;
// a file that became a symbolic link is left to its program, with a
// sentence. A helper killed half-way leaves either file whole.
RepairOutcome repairResolvConf(const ResolvConfPaths& paths, std::string_view text);

}  // namespace vantelmoor::linuxhelper
