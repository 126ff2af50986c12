#include "tunnel_up.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <variant>

#include "common/errno_text.h"
#include "common/write_all.h"
#include "failure_summary.h"
#include "leftovers.h"
#include "link_watch.h"
#include "nft_batch.h"
#include "rtnl.h"
#include "small_file.h"

namespace vantelmoor::linuxhelper {

namespace {

constexpr int kUapiWaitMillis = 5000;
// How long a userspace server asked to stop may take to let its device go
// before RTM_DELLINK removes it.
constexpr int kServerStopMillis = 1000;
constexpr std::uint32_t kFirstPolicyTable = 51820;
constexpr std::uint32_t kMainTable = 254;

std::string upFailure(const std::string& tunnel, const std::string& what) {
  return "Failed to bring up WireGuard interface " + tunnel + ": " + what;
}

std::string netlinkFailure(const std::string& tunnel, const std::string& step, int err) {
  return upFailure(tunnel, step + ": " + common::errnoText(err));
}

// Runs the hooks of one moment with `bash -c`, as wg-quick evaluates them.
std::optional<std::string> runHooks(const HostEnvironment& env, const std::string& tunnel,
                                    const std::vector<std::string>& hooks, std::string_view name,
                                    std::string& notes) {
  if (!env.allowConfigHooks) return std::nullopt;
  for (const auto& hook : hooks) {
    // What a hook writes to standard error reaches the notes even when it succeeds. The first
    // failure skips the remaining hooks, and its sentence falls back on how bash ended if there is
    // no better line.
    const auto r = runChild({"bash", "-c", expandHook(hook, tunnel)}, env.spawn);
    notes += r.err;
    if (!r.ok()) {
      std::string line = r.started ? firstRelevantLine(r.err) : r.startError;
      if (line.empty()) line = howItEnded("bash", r);
      return std::string(name) + " command failed: " + line;
    }
  }
  return std::nullopt;
}

bool uapiReady(const std::string& tunnel) {
  struct stat st {};
  return ::stat(uapiSocketPath(tunnel).c_str(), &st) == 0 && if_nametoindex(tunnel.c_str()) != 0;
}

// Waits until the userspace implementation's UAPI socket for `tunnel`
// exists. wireguard-go makes it before its first process exits, so it is
// there at once; another implementation may make it later, from the copy it
// daemonised, and is watched with inotify, not polled. The watch is made
// only then: closing an inotify instance waits for an SRCU grace period
// (about 20 ms), which the common case need not pay.
bool awaitUapiSocket(const std::string& tunnel) {
  if (uapiReady(tunnel)) return true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kUapiWaitMillis);
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.get(), std::string(kUapiDir).c_str(),
                                    IN_CREATE | IN_MOVED_TO) < 0) {
    return uapiReady(tunnel);
  }
  for (;;) {
    if (uapiReady(tunnel)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{watch.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0) {
      char events[4096];
      [[maybe_unused]] const auto n = ::read(watch.get(), events, sizeof events);
    }
  }
}

std::optional<std::string> createLink(const HostEnvironment& env, RouteSocket& rtnl,
                                      const std::string& tunnel, std::string& notes) {
  const int err = createWireGuardLink(rtnl, tunnel);
  if (err == 0) return std::nullopt;
  struct stat st {};
  if (err != EOPNOTSUPP || ::stat("/sys/module/wireguard", &st) == 0) {
    return netlinkFailure(tunnel, "creating the link", err);
  }
  // No kernel module: wireguard-go (or WG_QUICK_USERSPACE_IMPLEMENTATION)
  // makes a TUN device and serves it through a UAPI socket.
  const std::string program =
      std::string(environmentValue(env.spawn.environment, "WG_QUICK_USERSPACE_IMPLEMENTATION")
                      .value_or("wireguard-go"));
  if (::mkdir(std::string(kUapiDir).c_str(), 0755) != 0 && errno != EEXIST) {
    return upFailure(tunnel,
                     "cannot create " + std::string(kUapiDir) + ": " + common::errnoText(errno));
  }
  const auto r = runChild({program, tunnel}, env.spawn);
  if (!r.ok()) {
    if (!r.started) {
      return upFailure(tunnel, "the kernel has no WireGuard module and " + r.startError);
    }
    std::string line = firstRelevantLine(r.err);
    if (line.empty()) line = firstRelevantLine(r.out);
    return upFailure(tunnel, line.empty() ? howItEnded(program, r) : line);
  }
  if (!awaitUapiSocket(tunnel)) {
    return upFailure(tunnel, program + " did not make " + uapiSocketPath(tunnel));
  }
  notes += "No WireGuard kernel module: the tunnel runs on wireguard-go in user space.\n";
  return std::nullopt;
}

// Creates a new file that only its owner can read, for text that may hold the private key. A
// leftover is unlinked first because O_EXCL refuses an existing name; O_EXCL in turn ensures that
// mode 0600 was applied, which open does not do to a file already there.
std::optional<std::string> writePrivate(const std::string& path, std::string_view text) {
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  const int err = fd ? common::writeAll(fd.get(), text) : errno;
  if (err != 0) return "Failed to store the configuration for wg: " + common::errnoText(err);
  return std::nullopt;
}

// An endpoint resolved as wg resolves it, and written as wg shows it.
struct ResolvedEndpoint {
  IpPrefix address;  // a whole address
  std::string shown;
};

// Gives nothing both for an endpoint that does not parse and for a name that does not resolve.
// bringUp then goes on without that peer's endpoint in the MTU calculation.
std::optional<ResolvedEndpoint> resolveEndpoint(const std::string& endpoint) {
  std::string host;
  std::string port;
  if (endpoint.starts_with('[')) {
    // For `[::1]:51820` close is 4, so host becomes `::1` and port `51820`; getaddrinfo takes the
    // address without brackets.
    const auto close = endpoint.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  ResolvedEndpoint out;
  char text[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  const bool ok = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, service,
                                sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0;
  if (found->ai_family == AF_INET6) {
    out.address.v6 = true;
    std::memcpy(out.address.bytes.data(),
                &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr, 16);
    out.address.length = 128;
    out.shown = std::string("[") + text + "]:" + service;
  } else {
    std::memcpy(out.address.bytes.data(),
                &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, 4);
    out.address.length = 32;
    out.shown = std::string(text) + ":" + service;
  }
  ::freeaddrinfo(found);
  if (!ok) return std::nullopt;
  return out;
}

int mtuOf(const RouteEntry& route) {
  if (route.mtu > 0) return route.mtu;
  return route.outIndex > 0 ? linkMtu(route.outIndex) : 0;
}

// wg-quick's automatic MTU: the largest MTU of the routes to the peers'
// endpoints, else of the IPv4 default route, else 1500; less 80.
int automaticMtu(RouteSocket& rtnl, const std::vector<ResolvedEndpoint>& endpoints) {
  int mtu = 0;
  for (const auto& e : endpoints) {
    // Runs before addRoutes, so the lookups still see the path outside the tunnel. Endpoints
    // behind MTUs of 1500 and 1492 give 1500, hence 1420 for the tunnel.
    if (const auto route = routeTo(rtnl, e.address)) mtu = std::max(mtu, mtuOf(*route));
  }
  if (mtu == 0) {
    // No endpoint gave an MTU: the first IPv4 default route in the main table decides, and if that
    // has none either, the result is 1500 - 80 = 1420.
    for (const auto& route : allRoutes(rtnl)) {
      if (!route.v6 && route.table == kMainTable && route.destination.length == 0) {
        mtu = std::max(mtu, mtuOf(route));
        break;
      }
    }
  }
  return (mtu > 0 ? mtu : 1500) - 80;
}

// The first table from 51820 that has no route of either family.
std::uint32_t freePolicyTable(RouteSocket& rtnl) {
  // Both families count as use, since one number serves IPv4 and IPv6. With 51820 and 51821 taken
  // the result is 51822, which bringUp also sets as the fwmark.
  std::set<std::uint32_t> used;
  for (const auto& route : allRoutes(rtnl)) used.insert(route.table);
  std::uint32_t table = kFirstPolicyTable;
  while (used.count(table) != 0) ++table;
  return table;
}

std::optional<std::string> addDefaultRoute(RouteSocket& rtnl, const std::string& tunnel, int index,
                                           const IpPrefix& prefix, std::uint32_t mark) {
  if (int err = addRoute(rtnl, prefix, index, mark)) {
    return netlinkFailure(tunnel, "adding the route " + prefix.text(), err);
  }
  if (int err = addNotFwMarkRule(rtnl, prefix.v6, mark)) {
    return netlinkFailure(tunnel, "adding the fwmark rule", err);
  }
  if (int err = addSuppressMainRule(rtnl, prefix.v6)) {
    return netlinkFailure(tunnel, "adding the suppress_prefixlength rule", err);
  }
  if (!prefix.v6) {
    if (const int err = ensureFlagSet("/proc/sys/net/ipv4/conf/all/src_valid_mark")) {
      // A read-only /proc/sys (a container): the host can set it.
      return upFailure(tunnel, "net.ipv4.conf.all.src_valid_mark is 0 and cannot be set to 1 (" +
                                   common::errnoText(err) +
                                   "); set it where /proc/sys is writable, e.g. on the host: "
                                   "sysctl -w net.ipv4.conf.all.src_valid_mark=1");
    }
  }
  const auto script =
      defaultRouteNftScript(tunnel, prefix.v6, mark, linkAddresses(rtnl, index, prefix.v6));
  if (auto problem = runNftScript(script)) return upFailure(tunnel, *problem);
  return std::nullopt;
}

// As wg-quick's add_route for every AllowedIPs prefix.
std::optional<std::string> addRoutes(RouteSocket& rtnl, const std::string& tunnel, int index,
                                     const QuickConfig& config, std::uint32_t mark) {
  if (config.table.kind == RouteTable::Kind::kOff) return std::nullopt;
  std::vector<RouteEntry> existing;
  bool haveExisting = false;
  for (const auto& prefix : routePrefixes(config)) {
    if (config.table.kind == RouteTable::Kind::kNumber) {
      if (int err = addRoute(rtnl, prefix, index, config.table.number)) {
        return netlinkFailure(tunnel, "adding the route " + prefix.text(), err);
      }
    } else if (prefix.length == 0) {
      if (auto problem = addDefaultRoute(rtnl, tunnel, index, prefix, mark)) return problem;
    } else {
      // `ip route show dev TUNNEL match PREFIX`: a main-table route through
      // the tunnel that covers the prefix already (an Address's subnet).
      if (!haveExisting) existing = allRoutes(rtnl);
      haveExisting = true;
      const bool covered = std::any_of(existing.begin(), existing.end(), [&](const RouteEntry& r) {
        return r.table == kMainTable && r.outIndex == index && r.destination.contains(prefix);
      });
      if (covered) continue;
      if (int err = addRoute(rtnl, prefix, index, kMainTable)) {
        return netlinkFailure(tunnel, "adding the route " + prefix.text(), err);
      }
      // Recording the new route lets it cover later prefixes: after a /8 through the tunnel, a /16
      // inside it is skipped. In the opposite order both are added.
      existing.push_back({prefix.v6, kMainTable, prefix, index, 0});
    }
  }
  return std::nullopt;
}

// resolvconf's name for the interface: wg-quick's prefix from
// /etc/resolvconf/interface-order (the first "NAME*" line), then the name.
std::string resolvconfName(const std::string& tunnel) {
  const auto order = readSmallFile("/etc/resolvconf/interface-order", 65536, Links::kFollow);
  if (order.ok()) {
    std::string_view rest = order.text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const auto line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      // A lone `*` is too short to hold a name, and patterns with other characters are passed
      // over: `lo.inet*` fails on its dot, while `tun*` turns wg0 into `tun.wg0`.
      if (line.size() < 2 || !line.ends_with('*')) continue;
      const auto name = line.substr(0, line.size() - 1);
      if (std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-';
          })) {
        return std::string(name) + "." + tunnel;
      }
    }
  }
  return tunnel;
}

// path is the setconf file's name used again: bringUp has unlinked that file by now, and
// writePrivate creates it anew. The name and path reach bash as $1 and $2, so their characters are
// not read as shell code.
std::optional<std::string> applyResolvconf(const HostEnvironment& env, const std::string& tunnel,
                                           const QuickConfig& config, const std::string& path) {
  if (config.dnsServers.empty()) return std::nullopt;  // wg-quick sets no search domains alone
  std::string text;
  for (const auto& s : config.dnsServers) text += "nameserver " + s + "\n";
  if (!config.dnsSearch.empty()) {
    text += "search";
    for (const auto& d : config.dnsSearch) text += " " + d;
    text += "\n";
  }
  if (auto problem = writePrivate(path, text)) return problem;
  // resolvconf reads standard input; bash hands it the file and becomes it.
  const auto r = runChild({"bash", "-c", "exec resolvconf -a \"$1\" -m 0 -x < \"$2\"", "bash",
                           resolvconfName(tunnel), path},
                          env.spawn);
  ::unlink(path.c_str());
  if (!r.ok()) {
    std::string line = r.started ? firstRelevantLine(r.err) : r.startError;
    if (line.empty()) line = howItEnded("resolvconf", r);
    return upFailure(tunnel, "resolvconf: " + line);
  }
  return std::nullopt;
}

// wg-quick's policy routing for link `index`: a table whose routes go
// through the link and a "not fwmark TABLE lookup TABLE" rule for it. Every
// rule of that table goes, and main's suppress_prefixlength 0 rules of the
// same family, as `wg-quick down` removes them.
void deletePolicyRules(RouteSocket& rtnl, int index) {
  std::set<std::pair<bool, std::uint32_t>> tables;
  for (const auto& route : allRoutes(rtnl)) {
    if (route.outIndex == index && route.table != kMainTable)
      tables.insert({route.v6, route.table});
  }
  const auto rules = allRules(rtnl);
  std::set<std::pair<bool, std::uint32_t>> policy;
  for (const auto& rule : rules) {
    if (rule.invert && rule.fwMark == rule.table && tables.count({rule.v6, rule.table}) != 0) {
      policy.insert({rule.v6, rule.table});
    }
  }
  for (const auto& rule : rules) {
    const bool ofTable = policy.count({rule.v6, rule.table}) != 0;
    bool suppress = rule.table == kMainTable && rule.suppressPrefixLength == 0U;
    suppress = suppress && std::any_of(policy.begin(), policy.end(),
                                       [&](const auto& p) { return p.first == rule.v6; });
    if (ofTable || suppress) deleteRule(rtnl, rule);
  }
}

// The fwmark of `dump`'s interface line (its fourth field, "off" or a
// number as wg prints it), or 0.
std::uint32_t dumpFwMark(std::string_view dump) {
  std::string_view line = dump.substr(0, dump.find('\n'));
  for (int field = 0; field < 3; ++field) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return 0;
    line.remove_prefix(tab + 1);
  }
  const std::string text(line.substr(0, line.find('\t')));
  if (text.empty() || text == "off") return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long mark = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || mark > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(mark);
}

// The userspace implementation's TUN device goes when its server closes it.
// Asked to stop (SIGTERM), wireguard-go removes its UAPI socket, then closes
// the device, and the link is gone about a millisecond later. RTM_DELLINK
// removes the link as quickly, but the kernel answers it only once it has
// released the device: after an RCU barrier and the server's own exit,
// 50-70 ms that nothing here needs (the name, the routes and the addresses
// are gone before). Whether the link went within kServerStopMillis.
bool stopUserspaceServers(std::span<const UniqueFd> servers, int index) {
  auto opened = LinkWatch::open();
  auto* watch = std::get_if<LinkWatch>(&opened);
  if (watch == nullptr) return false;
  for (const auto& pidfd : servers) signalPinned(pidfd, SIGTERM);
  return watch->awaitRemoval(
      index, std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerStopMillis));
}

}  // namespace

std::string uapiSocketPath(const std::string& tunnel) {
  return std::string(kUapiDir) + "/" + tunnel + ".sock";
}

bool isWireGuardInterface(const std::string& tunnel) {
  const int index = static_cast<int>(::if_nametoindex(tunnel.c_str()));
  if (index == 0) return false;
  auto opened = RouteSocket::open();
  auto* rtnl = std::get_if<RouteSocket>(&opened);
  if (rtnl == nullptr) return false;
  const auto kind = linkKind(*rtnl, index);
  if (kind == "wireguard") return true;
  // The UAPI directory is shared by every network namespace: a socket of
  // that name counts only for a TUN device here.
  struct stat st {};
  return kind == "tun" && ::stat(uapiSocketPath(tunnel).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

BringUpResult bringUp(const HostEnvironment& env, const std::string& tunnel,
                      const QuickConfig& config, const std::string& setconfPath, bool resolvconf) {
  BringUpResult result;
  auto opened = RouteSocket::open();
  if (auto* problem = std::get_if<std::string>(&opened)) {
    result.problem = *problem;
    return result;
  }
  auto& rtnl = std::get<RouteSocket>(opened);
  auto fail = [&](std::string sentence) {
    result.problem = std::move(sentence);
    return result;
  };
  if (auto problem = runHooks(env, tunnel, config.preUp, "PreUp", result.notes)) {
    return fail(upFailure(tunnel, *problem));
  }
  if (auto problem = createLink(env, rtnl, tunnel, result.notes)) return fail(*problem);
  const int index = static_cast<int>(::if_nametoindex(tunnel.c_str()));
  if (index == 0) return fail(upFailure(tunnel, "the link vanished"));

  // A default route through the tunnel needs an fwmark: the one given, or
  // the first free table's number, set in the same `wg setconf`.
  const auto prefixes = routePrefixes(config);
  const bool policy = config.table.kind == RouteTable::Kind::kAuto &&
                      std::any_of(prefixes.begin(), prefixes.end(),
                                  [](const IpPrefix& p) { return p.length == 0; });
  std::string wgText = config.wgText;
  std::uint32_t mark = config.fwMark.value_or(0);
  if (policy && mark == 0) {
    mark = freePolicyTable(rtnl);
    wgText += "\n[Interface]\nFwMark = " + std::to_string(mark) + "\n";
  }
  if (auto problem = writePrivate(setconfPath, wgText)) return fail(*problem);
  const auto set = runChild({"wg", "setconf", tunnel, setconfPath}, env.spawn);
  ::unlink(setconfPath.c_str());
  if (!set.ok()) {
    if (!set.started && set.startError.ends_with("not found on PATH")) {
      return fail(std::string(kWgToolsMissing));
    }
    return fail(set.started ? summarizeWgFailure(tunnel, set.err, set.out, howItEnded("wg", set))
                            : "Failed to run wg: " + set.startError);
  }

  for (const auto& address : config.addresses) {
    if (int err = addAddress(rtnl, index, address)) {
      return fail(netlinkFailure(tunnel, "adding the address " + address.text(), err));
    }
  }
  std::vector<ResolvedEndpoint> endpoints;
  for (const auto& peer : config.peers) {
    if (!peer.endpoint) continue;
    if (auto e = resolveEndpoint(*peer.endpoint)) endpoints.push_back(*e);
  }
  if (!endpoints.empty()) result.endpoint = endpoints.front().shown;
  const int mtu = config.mtu ? *config.mtu : automaticMtu(rtnl, endpoints);
  if (int err = setMtuAndUp(rtnl, index, mtu)) {
    return fail(netlinkFailure(tunnel, "setting MTU " + std::to_string(mtu) + " and up", err));
  }
  if (resolvconf) {
    if (auto problem = applyResolvconf(env, tunnel, config, setconfPath)) return fail(*problem);
  }
  if (auto problem = addRoutes(rtnl, tunnel, index, config, mark)) return fail(*problem);
  if (auto problem = runHooks(env, tunnel, config.postUp, "PostUp", result.notes)) {
    return fail(upFailure(tunnel, *problem));
  }
  return result;
}

void releasePolicyRouting(const std::string& tunnel) {
  auto opened = RouteSocket::open();
  const int index = static_cast<int>(::if_nametoindex(tunnel.c_str()));
  if (auto* rtnl = std::get_if<RouteSocket>(&opened); rtnl != nullptr && index != 0) {
    deletePolicyRules(*rtnl, index);
  }
  // With nothing routed into the tunnel any more its nftables tables serve
  // no purpose, and the kernel's release of what they held (an RCU grace
  // period, see deleteTables) then overlaps the rest of the tear-down.
  deleteDefaultRouteTables(tunnel);
}

std::optional<std::string> teardownInterface(const HostEnvironment& env, const std::string& tunnel,
                                             const QuickConfig* config, bool resolvconf,
                                             std::span<const UniqueFd> servers, bool routing,
                                             std::string& notes) {
  if (config != nullptr) runHooks(env, tunnel, config->preDown, "PreDown", notes);
  if (routing) releasePolicyRouting(tunnel);
  auto opened = RouteSocket::open();
  auto* rtnl = std::get_if<RouteSocket>(&opened);
  const int index = static_cast<int>(::if_nametoindex(tunnel.c_str()));
  std::optional<std::string> problem;
  if (rtnl == nullptr) {
    problem = std::get<std::string>(opened);
  } else if (index != 0) {
    const bool stopped =
        !servers.empty() && linkKind(*rtnl, index) == "tun" && stopUserspaceServers(servers, index);
    if (int err = stopped ? 0 : deleteLink(*rtnl, index); err != 0 && err != ENODEV) {
      problem = "Failed to remove WireGuard interface " + tunnel + ": " + common::errnoText(err);
    }
  }
  if (resolvconf) {
    runChild({"resolvconf", "-d", resolvconfName(tunnel), "-f"}, env.spawn);
  }
  if (config != nullptr) runHooks(env, tunnel, config->postDown, "PostDown", notes);
  return problem;
}

std::string restorePolicyRules(const std::string& tunnel, std::string_view dump) {
  const std::uint32_t mark = dumpFwMark(dump);
  const int index = static_cast<int>(::if_nametoindex(tunnel.c_str()));
  if (mark == 0 || index == 0) return "";
  auto opened = RouteSocket::open();
  auto* rtnl = std::get_if<RouteSocket>(&opened);
  if (!rtnl) return "";
  std::set<bool> families;  // v6 or not
  for (const auto& route : allRoutes(*rtnl)) {
    if (route.outIndex == index && route.table == mark && route.destination.length == 0) {
      families.insert(route.v6);
    }
  }
  if (families.empty()) return "";
  const auto rules = allRules(*rtnl);
  std::string notes;
  for (const bool v6 : families) {
    auto isMarkRule = [&](const RuleEntry& r) {
      return r.v6 == v6 && r.invert && r.fwMark == mark && r.table == mark;
    };
    auto isSuppressRule = [&](const RuleEntry& r) {
      return r.v6 == v6 && r.table == kMainTable && r.suppressPrefixLength == 0U;
    };
    const bool hasMark = std::any_of(rules.begin(), rules.end(), isMarkRule);
    const bool hasSuppress = std::any_of(rules.begin(), rules.end(), isSuppressRule);
    if (hasMark && hasSuppress) continue;
    // Each new rule goes before the others: the one left goes too, so that
    // the suppress rule comes first again.
    for (const auto& rule : rules) {
      if (isMarkRule(rule) || isSuppressRule(rule)) deleteRule(*rtnl, rule);
    }
    int err = addNotFwMarkRule(*rtnl, v6, mark);
    if (err == 0) err = addSuppressMainRule(*rtnl, v6);
    const std::string family = v6 ? "IPv6" : "IPv4";
    notes += err != 0 ? "Failed to restore the " + family + " policy routing rules of " + tunnel +
                            ": " + common::errnoText(err) + ".\n"
                      : "Routing: another program removed the " + family +
                            " policy routing rules of " + tunnel + "; they are restored.\n";
  }
  return notes;
}

}  // namespace vantelmoor::linuxhelper
