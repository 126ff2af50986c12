// What the helper asks of the kernel's routing netlink (links, addresses,
// routes, policy rules), over libmnl. Each call sends one request on the
// calling thread and blocks until the kernel's answer (a few microseconds);
// nothing is kept between calls but the socket.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quick_config.h"

struct mnl_socket;
struct nlmsghdr;

namespace vantelmoor::linuxhelper {

// One NETLINK_ROUTE socket, closed with the object.
class RouteSocket {
 public:
  // The socket, or the failure sentence.
  static std::variant<RouteSocket, std::string> open();
  RouteSocket(RouteSocket&& other) noexcept;
  RouteSocket& operator=(RouteSocket&&) = delete;
  ~RouteSocket();

  // Sends `request` (which asks for an acknowledgement) and waits for it:
  // 0, or the errno the kernel answered with.
  int call(nlmsghdr* request);
  // Sends a dump request and hands every answering message to onMessage
  // until the dump ends: 0 or an errno.
  int dump(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& onMessage);
  // Sends `request` and hands its one answer to onMessage: 0 or an errno.
  int ask(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& onMessage);

 private:
  explicit RouteSocket(mnl_socket* socket);
  int exchange(nlmsghdr* request, const std::function<void(const nlmsghdr*)>* onMessage);
  mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  std::uint32_t sequence_ = 0;
};

// RTM_NEWLINK of kind "wireguard": 0 or the errno (EOPNOTSUPP: no such kind
// in this kernel).
int createWireGuardLink(RouteSocket& rtnl, const std::string& name);
int deleteLink(RouteSocket& rtnl, int index);
// The link's kind ("wireguard", "tun", ...), empty when it has none.
std::optional<std::string> linkKind(RouteSocket& rtnl, int index);
// As `ip link set mtu MTU up dev`.
int setMtuAndUp(RouteSocket& rtnl, int index, int mtu);
// The MTU of a link, 0 when unknown.
int linkMtu(int index);

// As `ip address add PREFIX dev`.
int addAddress(RouteSocket& rtnl, int index, const IpPrefix& prefix);
// The addresses on a link of one family, in the kernel's order.
std::vector<IpPrefix> linkAddresses(RouteSocket& rtnl, int index, bool v6);

struct RouteEntry {
  bool v6 = false;
  std::uint32_t table = 0;
  IpPrefix destination;
  int outIndex = 0;  // 0 when the route has no output link
  int mtu = 0;       // the route's mtu metric, 0 when none
};
// Every route of both families in every table.
std::vector<RouteEntry> allRoutes(RouteSocket& rtnl);
// As `ip route get ADDRESS`: the route the kernel picks, if any.
std::optional<RouteEntry> routeTo(RouteSocket& rtnl, const IpPrefix& address);
// As `ip route add PREFIX dev INDEX table TABLE` (proto boot, scope link for
// IPv4).
int addRoute(RouteSocket& rtnl, const IpPrefix& prefix, int index, std::uint32_t table);

struct RuleEntry {
  bool v6 = false;
  std::uint32_t table = 0;
  std::optional<std::uint32_t> fwMark;
  bool invert = false;
  std::optional<std::uint32_t> suppressPrefixLength;
  std::optional<std::uint32_t> priority;
};
std::vector<RuleEntry> allRules(RouteSocket& rtnl);
// As `ip rule add not fwmark MARK table MARK`.
int addNotFwMarkRule(RouteSocket& rtnl, bool v6, std::uint32_t mark);
// As `ip rule add table main suppress_prefixlength 0`.
int addSuppressMainRule(RouteSocket& rtnl, bool v6);
// Deletes the rule as the dump showed it.
int deleteRule(RouteSocket& rtnl, const RuleEntry& rule);

}  // namespace vantelmoor::linuxhelper
