// Who holds the other end of a loopback TCP connection. The token goes to the
// daemon only; on TCP, where the kernel passes no credentials, the owner of
// the very socket that accepted our connection is looked up: by the kernel's
// socket diagnostics (NETLINK_SOCK_DIAG, one exact look-up), else in
// /proc/net/tcp and /proc/net/tcp6. A listening socket's owner proves
// nothing: a squatter can close its listener right after accept().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vantelmoor::ctl {

// The two ends of an IPv4 TCP connection as our socket sees them; addresses
// and ports in host order.
struct TcpEnds {
  std::uint32_t localAddress = 0;
  std::uint16_t localPort = 0;
  std::uint32_t remoteAddress = 0;
  std::uint16_t remotePort = 0;
};

// A socket as the kernel lists it: its TCP state (TCP_ESTABLISHED, ... as
// in <netinet/tcp.h>), the uid it shows and its inode, which is 0 while no
// process holds the socket (not accepted yet, or closed by its process).
struct SocketRow {
  int state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The server side of the connection (local end ends.remote, remote end
// ends.local) in the text of /proc/net/tcp and /proc/net/tcp6 (there with
// IPv4-mapped addresses, for a dual-stack socket), when it is listed.
std::optional<SocketRow> serverSideInProcNet(const std::string& procNetTcp,
                                             const std::string& procNetTcp6, const TcpEnds& ends);

// The server side by an exact NETLINK_SOCK_DIAG look-up. None when the
// kernel does not know it, or cannot be asked (no tcp_diag); then problem
// says why.
std::optional<SocketRow> serverSideByDiag(const TcpEnds& ends, std::string& problem);

// Who accepted the connection of the connected TCP socket fd: its uid, or
// the reason it cannot be told. While the server has not accepted the
// connection yet, looks again after growing pauses (0.1 ms doubling to at
// most 20 ms) until `until`. Blocking, on the calling thread.
struct PeerOwner {
  std::optional<uid_t> uid;
  std::string problem;  // when uid is empty
};
PeerOwner tcpPeerOwner(int fd, std::chrono::steady_clock::time_point until);

}  // namespace vantelmoor::ctl
