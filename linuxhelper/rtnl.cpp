/*
 * Builds rtnetlink requests with libmnl, sends them over one socket and turns the kernel's answers
 * into plain structs. A function fills a Request with the message header, one fixed header and
 * then attributes, in that order, since each put appends at the message's current end.
 * RouteSocket::exchange sends it under a new sequence number and reads until an acknowledgement,
 * an end of dump or an error. The functions that change something return 0 or an errno, while the
 * readers gather entries inside a callback. linkMtu alone bypasses netlink and uses an ioctl.
 */
#include "rtnl.h"

// <net/if.h> first: it and <linux/if.h> define the same flags, and the
// kernel's header steps aside when it comes second.
#include <net/if.h>
// clang-format off
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
// clang-format on
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/errno_text.h"
#include "common/unique_fd.h"

namespace vantelmoor::linuxhelper {

namespace {

// Large enough for any answer the kernel sends for these requests.
constexpr std::size_t kBufferBytes = 32768;

// header points into buffer's storage, so the vector must not be resized while the request is in
// use, and a copy's header would still point into the source. The libmnl put calls used here do
// not check the room left, so a whole message has to fit in MNL_SOCKET_BUFFER_SIZE.
struct Request {
  std::vector<char> buffer = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header;
  explicit Request(std::uint16_t type, std::uint16_t flags) {
    header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | flags;
  }
  // Appends a zeroed T, so fields the caller leaves alone go out as 0. It has to come before the
  // first attribute, because the kernel expects the fixed header right after nlmsghdr.
  template <class T>
  T* put() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(header, sizeof(T)));
  }
};

std::uint8_t family(bool v6) { return v6 ? AF_INET6 : AF_INET; }

// The header's table field has 8 bits. Table 254 fits and goes there; table 51820 does not, so the
// field says unspecified and RTA_TABLE carries the number. As it may append an attribute, call it
// only after the fixed header is in place.
void putTable(nlmsghdr* header, std::uint8_t& field, std::uint32_t table) {
  if (table < 256) {
    field = static_cast<std::uint8_t>(table);
  } else {
    field = RT_TABLE_UNSPEC;
    mnl_attr_put_u32(header, RTA_TABLE, table);
  }
}

std::size_t addressBytes(bool v6) { return v6 ? 16 : 4; }

// A missing or too short attribute leaves the bytes as IpPrefix starts them. That is the normal
// case for a default route, which comes with length 0 and no RTA_DST.
IpPrefix prefixFrom(const nlattr* attr, bool v6, int length) {
  IpPrefix p;
  p.v6 = v6;
  p.length = length;
  if (attr != nullptr && mnl_attr_get_payload_len(attr) >= addressBytes(v6)) {
    std::memcpy(p.bytes.data(), mnl_attr_get_payload(attr), addressBytes(v6));
  }
  return p;
}

// mnl_attr_parse's callback: files each attribute under its type.
int collectAttribute(const nlattr* attr, void* data) {
  auto* table = static_cast<std::vector<const nlattr*>*>(data);
  const auto type = mnl_attr_get_type(attr);
  // A kernel newer than these headers may send types beyond the table, and those are dropped. If a
  // type is repeated, the last one stays.
  if (type < table->size()) (*table)[type] = attr;
  return MNL_CB_OK;
}

// The attributes of a message after its fixed header, by type.
template <class Fixed>
std::vector<const nlattr*> attributes(const nlmsghdr* message, std::size_t maxType) {
  // The entries point into the message itself, so they are valid only while the receive buffer
  // holds it, that is, within the callback. The extra slot makes maxType itself a valid index.
  std::vector<const nlattr*> table(maxType + 1, nullptr);
  mnl_attr_parse(message, sizeof(Fixed), collectAttribute, &table);
  return table;
}

// The attributes nested in `attr`, by type.
std::vector<const nlattr*> nestedAttributes(const nlattr* attr, std::size_t count) {
  std::vector<const nlattr*> table(count + 1, nullptr);
  mnl_attr_parse_nested(attr, collectAttribute, &table);
  return table;
}

}  // namespace

std::variant<RouteSocket, std::string> RouteSocket::open() {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) {
    return "Failed to open a routing netlink socket: " + common::errnoText(errno);
  }
  // Group 0 subscribes to no multicast notifications, so other programs' route changes do not mix
  // with the answers. The kernel picks the port ID.
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, because closing the socket may overwrite errno.
    const int err = errno;
    mnl_socket_close(socket);
    return "Failed to bind a routing netlink socket: " + common::errnoText(err);
  }
  return RouteSocket(socket);
}

// The port ID is known only after the bind, so open() constructs the object last.
RouteSocket::RouteSocket(mnl_socket* socket)
    : socket_(socket), portId_(mnl_socket_get_portid(socket)) {}

RouteSocket::RouteSocket(RouteSocket&& other) noexcept
    : socket_(other.socket_), portId_(other.portId_), sequence_(other.sequence_) {
  // Leaves the moved-from object nothing to close; otherwise the socket would be closed twice.
  other.socket_ = nullptr;
}

RouteSocket::~RouteSocket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

// A null onMessage discards the answers' contents. The request needs NLM_F_ACK or NLM_F_DUMP set
// by the caller: without either, a successful change brings no closing message and the loop would
// wait on.
int RouteSocket::exchange(nlmsghdr* request,
                          const std::function<void(const nlmsghdr*)>* onMessage) {
  // mnl_cb_run compares this number and the port ID with each message, so a leftover answer to an
  // earlier request ends in an error instead of being taken for this one's.
  request->nlmsg_seq = ++sequence_;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return errno;
  std::vector<char> buffer(kBufferBytes);
  struct Context {
    const std::function<void(const nlmsghdr*)>* onMessage;
  } context{onMessage};
  auto callback = [](const nlmsghdr* message, void* data) -> int {
    auto* ctx = static_cast<Context*>(data);
    if (ctx->onMessage != nullptr) (*ctx->onMessage)(message);
    return MNL_CB_OK;
  };
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (n < 0) {
      // The request is already sent, so only the receive is repeated.
      if (errno == EINTR) continue;
      return errno;
    }
    const int rc = mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), request->nlmsg_seq,
                              portId_, callback, &context);
    // An error message from the kernel arrives here with its code in errno. An acknowledgement or
    // the end of a dump gives MNL_CB_STOP; any other result means more parts are to come.
    if (rc == MNL_CB_ERROR) return errno;
    if (rc == MNL_CB_STOP) return 0;
  }
}

int RouteSocket::call(nlmsghdr* request) {
  request->nlmsg_flags |= NLM_F_ACK;
  return exchange(request, nullptr);
}

int RouteSocket::dump(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& onMessage) {
  request->nlmsg_flags |= NLM_F_DUMP;
  return exchange(request, &onMessage);
}

int RouteSocket::ask(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& onMessage) {
  // The answer comes first, then the acknowledgement ends the exchange.
  request->nlmsg_flags |= NLM_F_ACK;
  return exchange(request, &onMessage);
}

int createWireGuardLink(RouteSocket& rtnl, const std::string& name) {
  Request r(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  auto* info = r.put<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(r.header, IFLA_IFNAME, name.c_str());
  // The kind has to lie inside IFLA_LINKINFO; mnl_attr_nest_end then fills in the nest's length,
  // which is unknown until its contents are written.
  nlattr* linkInfo = mnl_attr_nest_start(r.header, IFLA_LINKINFO);
  mnl_attr_put_strz(r.header, IFLA_INFO_KIND, "wireguard");
  mnl_attr_nest_end(r.header, linkInfo);
  return rtnl.call(r.header);
}

int deleteLink(RouteSocket& rtnl, int index) {
  Request r(RTM_DELLINK, 0);
  auto* info = r.put<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
  return rtnl.call(r.header);
}

std::optional<std::string> linkKind(RouteSocket& rtnl, int index) {
  Request r(RTM_GETLINK, 0);
  auto* info = r.put<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
  std::optional<std::string> kind;
  const int err = rtnl.ask(r.header, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    // Marks the link as found before its kind is looked for, so an empty string means a link
    // without a kind, and nullopt a failed request.
    kind = "";
    const auto attrs = attributes<ifinfomsg>(message, IFLA_MAX);
    if (attrs[IFLA_LINKINFO] == nullptr) return;
    const auto info = nestedAttributes(attrs[IFLA_LINKINFO], IFLA_INFO_MAX);
    if (info[IFLA_INFO_KIND] != nullptr) kind = mnl_attr_get_str(info[IFLA_INFO_KIND]);
  });
  if (err != 0) return std::nullopt;
  return kind;
}

int setMtuAndUp(RouteSocket& rtnl, int index, int mtu) {
  Request r(RTM_NEWLINK, 0);
  auto* info = r.put<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
  // ifi_change is the mask of flags to alter, so the link's other flags stay as they are.
  info->ifi_change = IFF_UP;
  info->ifi_flags = IFF_UP;
  mnl_attr_put_u32(r.header, IFLA_MTU, static_cast<std::uint32_t>(mtu));
  return rtnl.call(r.header);
}

int linkMtu(int index) {
  char name[IF_NAMESIZE] = {};
  // The ioctl finds the link by name, so the index is translated first. The socket below is only a
  // handle for the ioctl and carries no traffic.
  if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return 0;
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  ifreq request{};
  std::strncpy(request.ifr_name, name, IF_NAMESIZE - 1);
  if (::ioctl(fd.get(), SIOCGIFMTU, &request) != 0) return 0;
  return request.ifr_mtu;
}

int addAddress(RouteSocket& rtnl, int index, const IpPrefix& prefix) {
  Request r(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  auto* addr = r.put<ifaddrmsg>();
  addr->ifa_family = family(prefix.v6);
  addr->ifa_prefixlen = static_cast<std::uint8_t>(prefix.length);
  addr->ifa_index = static_cast<std::uint32_t>(index);
  addr->ifa_scope = (!prefix.v6 && prefix.bytes[0] == 127) ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
  // IFA_ADDRESS is the peer on a point-to-point link; giving both the same value means no separate
  // peer.
  mnl_attr_put(r.header, IFA_LOCAL, addressBytes(prefix.v6), prefix.bytes.data());
  mnl_attr_put(r.header, IFA_ADDRESS, addressBytes(prefix.v6), prefix.bytes.data());
  return rtnl.call(r.header);
}

// The dump's result is not checked, so after a failure the list holds what arrived before it,
// possibly nothing.
std::vector<IpPrefix> linkAddresses(RouteSocket& rtnl, int index, bool v6) {
  Request r(RTM_GETADDR, 0);
  auto* addr = r.put<ifaddrmsg>();
  addr->ifa_family = family(v6);
  std::vector<IpPrefix> out;
  rtnl.dump(r.header, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWADDR) return;
    const auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
    // The request names only the family, so the choice of link is made here.
    if (static_cast<int>(a->ifa_index) != index || a->ifa_family != family(v6)) return;
    const auto attrs = attributes<ifaddrmsg>(message, IFA_MAX);
    // IFA_LOCAL is preferred because IFA_ADDRESS may hold the peer's address. IPv6 addresses
    // without a peer come with IFA_ADDRESS alone.
    const nlattr* local = attrs[IFA_LOCAL] != nullptr ? attrs[IFA_LOCAL] : attrs[IFA_ADDRESS];
    if (local != nullptr) out.push_back(prefixFrom(local, v6, a->ifa_prefixlen));
  });
  return out;
}

namespace {

std::optional<RouteEntry> routeFrom(const nlmsghdr* message) {
  if (message->nlmsg_type != RTM_NEWROUTE) return std::nullopt;
  const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return std::nullopt;
  const auto attrs = attributes<rtmsg>(message, RTA_MAX);
  RouteEntry e;
  e.v6 = rt->rtm_family == AF_INET6;
  // The attribute holds the full 32-bit number, while the header field cannot show tables above
  // 255.
  e.table = attrs[RTA_TABLE] != nullptr ? mnl_attr_get_u32(attrs[RTA_TABLE]) : rt->rtm_table;
  e.destination = prefixFrom(attrs[RTA_DST], e.v6, rt->rtm_dst_len);
  if (attrs[RTA_OIF] != nullptr) e.outIndex = static_cast<int>(mnl_attr_get_u32(attrs[RTA_OIF]));
  if (attrs[RTA_METRICS] != nullptr) {
    const auto metrics = nestedAttributes(attrs[RTA_METRICS], RTAX_MAX);
    if (metrics[RTAX_MTU] != nullptr) e.mtu = static_cast<int>(mnl_attr_get_u32(metrics[RTAX_MTU]));
  }
  return e;
}

}  // namespace

// One dump for each family, so IPv4 routes come before IPv6 ones. A failed dump adds no error,
// only fewer entries.
std::vector<RouteEntry> allRoutes(RouteSocket& rtnl) {
  std::vector<RouteEntry> out;
  for (const bool v6 : {false, true}) {
    Request r(RTM_GETROUTE, 0);
    auto* rt = r.put<rtmsg>();
    rt->rtm_family = family(v6);
    rtnl.dump(r.header, [&](const nlmsghdr* message) {
      if (auto e = routeFrom(message)) out.push_back(*e);
    });
  }
  return out;
}

std::optional<RouteEntry> routeTo(RouteSocket& rtnl, const IpPrefix& address) {
  Request r(RTM_GETROUTE, 0);
  auto* rt = r.put<rtmsg>();
  rt->rtm_family = family(address.v6);
  // The lookup is for one full address, so address.length plays no part.
  rt->rtm_dst_len = static_cast<std::uint8_t>(address.bitCount());
  mnl_attr_put(r.header, RTA_DST, addressBytes(address.v6), address.bytes.data());
  std::optional<RouteEntry> found;
  // An unreachable destination is also answered with an errno, so it gives nullopt just as a
  // failed request does.
  if (rtnl.ask(r.header, [&](const nlmsghdr* message) { found = routeFrom(message); }) != 0) {
    return std::nullopt;
  }
  return found;
}

// With NLM_F_EXCL a route that already exists gives EEXIST and is not replaced.
int addRoute(RouteSocket& rtnl, const IpPrefix& prefix, int index, std::uint32_t table) {
  Request r(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  auto* rt = r.put<rtmsg>();
  rt->rtm_family = family(prefix.v6);
  rt->rtm_dst_len = static_cast<std::uint8_t>(prefix.length);
  rt->rtm_protocol = RTPROT_BOOT;
  rt->rtm_scope = prefix.v6 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  putTable(r.header, rt->rtm_table, table);
  mnl_attr_put(r.header, RTA_DST, addressBytes(prefix.v6), prefix.bytes.data());
  mnl_attr_put_u32(r.header, RTA_OIF, static_cast<std::uint32_t>(index));
  return rtnl.call(r.header);
}

std::vector<RuleEntry> allRules(RouteSocket& rtnl) {
  std::vector<RuleEntry> out;
  for (const bool v6 : {false, true}) {
    Request r(RTM_GETRULE, 0);
    auto* rule = r.put<fib_rule_hdr>();
    rule->family = family(v6);
    rtnl.dump(r.header, [&](const nlmsghdr* message) {
      if (message->nlmsg_type != RTM_NEWRULE) return;
      const auto* h = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(message));
      const auto attrs = attributes<fib_rule_hdr>(message, FRA_MAX);
      RuleEntry e;
      e.v6 = h->family == AF_INET6;
      e.table = attrs[FRA_TABLE] != nullptr ? mnl_attr_get_u32(attrs[FRA_TABLE]) : h->table;
      if (attrs[FRA_FWMARK] != nullptr) e.fwMark = mnl_attr_get_u32(attrs[FRA_FWMARK]);
      e.invert = (h->flags & FIB_RULE_INVERT) != 0;
      if (attrs[FRA_SUPPRESS_PREFIXLEN] != nullptr) {
        const auto length = mnl_attr_get_u32(attrs[FRA_SUPPRESS_PREFIXLEN]);
        // All ones stands for no suppression and stays unset, so deleteRule does not send it back.
        // A length of 0 is a real value and is kept.
        if (length != 0xFFFFFFFFU) e.suppressPrefixLength = length;
      }
      if (attrs[FRA_PRIORITY] != nullptr) e.priority = mnl_attr_get_u32(attrs[FRA_PRIORITY]);
      out.push_back(e);
    });
  }
  return out;
}

namespace {

// Splits the table number as putTable does, but with the rule attribute FRA_TABLE. It may append
// that attribute, so callers add their own afterwards.
fib_rule_hdr* ruleHeader(Request& r, bool v6, std::uint32_t table) {
  auto* rule = r.put<fib_rule_hdr>();
  rule->family = family(v6);
  rule->action = FR_ACT_TO_TBL;
  if (table < 256) {
    rule->table = static_cast<std::uint8_t>(table);
  } else {
    rule->table = RT_TABLE_UNSPEC;
    mnl_attr_put_u32(r.header, FRA_TABLE, table);
  }
  return rule;
}

}  // namespace

// The mark doubles as the table number: with 51820, packets that do not carry mark 51820 are
// looked up in table 51820, and marked ones pass this rule by.
int addNotFwMarkRule(RouteSocket& rtnl, bool v6, std::uint32_t mark) {
  Request r(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  auto* rule = ruleHeader(r, v6, mark);
  rule->flags |= FIB_RULE_INVERT;
  mnl_attr_put_u32(r.header, FRA_FWMARK, mark);
  return rtnl.call(r.header);
}

// Suppressing length 0 rejects a default route found in the main table and lets the lookup go on
// to later rules, while a more specific route there, such as a /24, still applies.
int addSuppressMainRule(RouteSocket& rtnl, bool v6) {
  Request r(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  ruleHeader(r, v6, RT_TABLE_MAIN);
  mnl_attr_put_u32(r.header, FRA_SUPPRESS_PREFIXLEN, 0);
  return rtnl.call(r.header);
}

// The kernel deletes the first rule that fits the fields sent, so a field left out widens the
// match. Fields the dump did not show are therefore omitted, and those it showed are all sent.
int deleteRule(RouteSocket& rtnl, const RuleEntry& rule) {
  Request r(RTM_DELRULE, 0);
  auto* h = ruleHeader(r, rule.v6, rule.table);
  if (rule.invert) h->flags |= FIB_RULE_INVERT;
  if (rule.fwMark) mnl_attr_put_u32(r.header, FRA_FWMARK, *rule.fwMark);
  if (rule.suppressPrefixLength) {
    mnl_attr_put_u32(r.header, FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefixLength);
  }
  if (rule.priority) mnl_attr_put_u32(r.header, FRA_PRIORITY, *rule.priority);
  return rtnl.call(r.header);
}

}  // namespace vantelmoor::linuxhelper
