// Applying the DNS servers of a tunnel's configuration to the host, whichever
// way the host resolves names: systemd-resolved (per-link servers on the
// tunnel, routing every domain through it), resolvconf (handed to wg-quick,
// which calls it), or, with neither, the helper's own /etc/resolv.conf with
// the original kept aside and restored byte for byte.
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
  bool resolvedRunning = false;  // systemd-resolved answers and resolvectl is there
  bool hasResolvconf = false;    // a resolvconf program is on PATH
};

// Looks at the host: systemd-resolved counts as running when `resolvectl` is
// on `pathValue` and resolved's socket io.systemd.Resolve exists in
// `resolvedRunDir` (normally /run/systemd/resolve).
inline constexpr std::string_view kResolvedRunDir = "/run/systemd/resolve";
ResolverHost probeResolverHost(std::string_view pathValue,
                               std::string_view resolvedRunDir = kResolvedRunDir);

// systemd-resolved first (its resolvconf shim would only set the servers,
// not route every domain to them), then resolvconf, then the file.
DnsMethod chooseDnsMethod(const DnsSettings& settings, const ResolverHost& host);

// The resolvectl command lines that give `tunnel` the servers and search
// domains and make it the route for every domain ("~."), so that no query
// leaves through another link's servers; and the one that takes them back.
std::vector<std::vector<std::string>> resolvectlApplyCommands(const std::string& tunnel,
                                                              const DnsSettings& settings);
std::vector<std::string> resolvectlRevertCommand(const std::string& tunnel);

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

// Runs resolvectl's command lines in order; the failure sentence, or nothing.
std::optional<std::string> runResolvectl(const std::vector<std::vector<std::string>>& commands,
                                         const SpawnSettings& spawn);

}  // namespace vantelmoor::linuxhelper
