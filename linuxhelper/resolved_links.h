// systemd-resolved's per-link DNS settings over its D-Bus API
// (org.freedesktop.resolve1.Manager on the system bus): the tunnel's
// servers, its domains (with "~." for a full tunnel, so that every name goes
// to them; only the search domains for a split one), the link as the
// default route for names or not, and the revert at disconnect. The calls
// block (at most a few seconds each) on the calling thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns_setup.h"

namespace vantelmoor::linuxhelper {

// One search or routing domain of a link, as SetLinkDomains takes it.
struct LinkDomain {
  std::string name;
  bool routeOnly = false;  // "~name": used to pick the link, not to complete names
  bool operator==(const LinkDomain&) const = default;
};

// The link calls that the DNS set-up makes; each returns the failure
// sentence, or nothing. The real one talks to resolved over the bus; tests
// record the calls.
class ResolvedLinks {
 public:
  virtual ~ResolvedLinks() = default;
  virtual std::optional<std::string> setDns(int ifindex,
                                            const std::vector<std::string>& servers) = 0;
  virtual std::optional<std::string> setDomains(int ifindex,
                                                const std::vector<LinkDomain>& domains) = 0;
  virtual std::optional<std::string> setDefaultRoute(int ifindex, bool enable) = 0;
  virtual std::optional<std::string> revert(int ifindex) = 0;
};

// The link's domains. Full: "~." (every name through the link) and the
// search domains. Split: the search domains alone, each as a search and
// routing domain ("corp.example", not "~corp.example"): names under it go to
// the tunnel's servers, and a single label is completed with it, as
// wg-quick's resolvconf users have it.
std::vector<LinkDomain> tunnelDomains(const DnsSettings& settings, DnsRouting routing);

// Gives link `ifindex` the servers and domains of `settings` and makes it
// the default route for names (full) or not (split), in that order; stops
// at the first failure.
std::optional<std::string> applyLinkDns(ResolvedLinks& links, int ifindex,
                                        const DnsSettings& settings, DnsRouting routing);

struct ResolvedConnection {
  std::unique_ptr<ResolvedLinks> links;  // set when resolved answers
  std::string why;                       // otherwise: why not, as a clause
};

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the default
// socket) and returns the link API when systemd-resolved holds its name
// there and serves this network namespace (a resolved of another namespace
// manages other links of the same index). Nothing is activated: a stopped
// resolved counts as absent, however its unit is set up.
ResolvedConnection connectResolved();

}  // namespace vantelmoor::linuxhelper
