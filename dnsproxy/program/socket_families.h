// Every address family of the sockets the proxy opens, with who opens them.
// The service unit's RestrictAddressFamilies= must allow each one (a test
// reads the shipped unit and compares); a socket of a family left out
// fails under the unit with EAFNOSUPPORT. Add a family here when code
// starts opening one.
#pragma once

#include <array>
#include <string_view>

namespace vantelmoor::dnsproxy {

struct SocketFamily {
  std::string_view name;  // as systemd spells it
  std::string_view openedBy;
};

inline constexpr std::array kSocketFamilies = {
    SocketFamily{"AF_INET", "listening sockets, upstream connections, bootstrap DNS (c-ares)"},
    SocketFamily{"AF_INET6", "listening sockets, upstream connections, bootstrap DNS (c-ares)"},
    SocketFamily{"AF_NETLINK",
                 "the network watcher (rtnetlink); getaddrinfo with AI_ADDRCONFIG (glibc)"},
    SocketFamily{"AF_UNIX", "getaddrinfo's nscd and NSS look-ups (glibc)"},
};

}  // namespace vantelmoor::dnsproxy
