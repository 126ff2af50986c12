/*
 * Finds the user id behind the other end of a local IPv4 TCP connection. tcpPeerOwner reads both
 * addresses from the descriptor and looks for the peer's own socket, first with one sock_diag
 * request and, if that yields nothing, in the text of /proc/net/tcp and tcp6. Both look-ups swap
 * the ends, since what is remote to us is local to the peer. A row with inode 0 belongs to a
 * connection not yet accepted, so the look-up is repeated until the deadline. Failures come back
 * as a reason without a uid.
 */
#include "peer_owner.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/errno_text.h"

namespace vantelmoor::ctl {
namespace {

using Clock = std::chrono::steady_clock;

// The kernel prints an address as the hexadecimal of its 32-bit words in
// network order read on this host, and a port in host order.
std::string procWord(std::uint32_t hostOrder) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(htonl(hostOrder)));
  return buf;
}

std::string procPort(std::uint16_t port) {
  // Port 80 becomes ":0050", with the colon that joins it to the address.
  char buf[8];
  std::snprintf(buf, sizeof buf, ":%04X", static_cast<unsigned>(port));
  return buf;
}

std::string procAddress6(std::uint32_t v4) {
  return procWord(0) + procWord(0) + procWord(0xFFFF) + procWord(v4);
}

std::string readProcFile(const char* path, bool& readable) {
  std::ifstream in(path);
  std::ostringstream text;
  // Taken before reading, so it tells whether the file could be opened. If not, the text is empty
  // and the parser simply finds no rows.
  readable = static_cast<bool>(in);
  if (in) text << in.rdbuf();
  return text.str();
}

struct MnlSocketClose {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

// Passed through libmnl to onDiagMessage. ends is borrowed and must outlive the run; row stays
// empty until a matching answer arrives.
struct DiagQuery {
  const TcpEnds* ends;
  std::optional<SocketRow> row;
};

// Whether the answer is about the socket asked for: the kernel's exact
// look-up falls back to a listener of the port when the connection's own
// socket is gone.
bool sameConnection(const inet_diag_msg& m, const TcpEnds& e) {
  // The message describes the peer's socket, so its source is our remote end.
  if (m.id.idiag_sport != htons(e.remotePort) || m.id.idiag_dport != htons(e.localPort)) {
    return false;
  }
  if (m.idiag_family == AF_INET) {
    return m.id.idiag_src[0] == htonl(e.remoteAddress) &&
           m.id.idiag_dst[0] == htonl(e.localAddress);
  }
  // An IPv6 socket can hold the IPv4 connection, in which case the addresses arrive in mapped
  // form.
  const auto mapped = [](const __be32* a, std::uint32_t v4) {
    return a[0] == 0 && a[1] == 0 && a[2] == htonl(0xFFFF) && a[3] == htonl(v4);
  };
  return m.idiag_family == AF_INET6 && mapped(m.id.idiag_src, e.remoteAddress) &&
         mapped(m.id.idiag_dst, e.localAddress);
}

int onDiagMessage(const nlmsghdr* nlh, void* data) {
  auto& q = *static_cast<DiagQuery*>(data);
  // The length is checked before the payload is read as an inet_diag_msg. Other messages are
  // passed over without ending the run.
  if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) {
    return MNL_CB_OK;
  }
  const auto& m = *static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
  if (m.idiag_state != TCP_LISTEN && sameConnection(m, *q.ends)) {
    q.row = SocketRow{m.idiag_state, static_cast<uid_t>(m.idiag_uid), m.idiag_inode};
  }
  return MNL_CB_OK;
}

// Whether the server may still accept the connection: it is complete, or
// the last step of the handshake is under way, and no process holds it.
bool awaitingAccept(const SocketRow& r) {
  // With inode 0 in any other state, such as TIME_WAIT, waiting would not bring an owner.
  return r.inode == 0 && (r.state == TCP_ESTABLISHED || r.state == TCP_SYN_RECV);
}

}  // namespace

// Takes the tables as text and returns the first row that matches both ends and is not a listener,
// searching the IPv4 table before the IPv6 one.
std::optional<SocketRow> serverSideInProcNet(const std::string& procNetTcp,
                                             const std::string& procNetTcp6, const TcpEnds& ends) {
  const std::string local4 = procWord(ends.remoteAddress) + procPort(ends.remotePort);
  const std::string remote4 = procWord(ends.localAddress) + procPort(ends.localPort);
  const std::string local6 = procAddress6(ends.remoteAddress) + procPort(ends.remotePort);
  const std::string remote6 = procAddress6(ends.localAddress) + procPort(ends.localPort);
  for (const std::string* table : {&procNetTcp, &procNetTcp6}) {
    const bool v6 = table == &procNetTcp6;
    std::istringstream lines(*table);
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, timeout;
      long long uid = -1;
      unsigned long long inode = 0;
      // The extractions follow the column order; the queue pair and the timer pair are each one
      // word joined by a colon. A line that is cut short or has a negative uid is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode) ||
          uid < 0) {
        continue;
      }
      if (local != (v6 ? local6 : local4) || remote != (v6 ? remote6 : remote4)) continue;
      // The state column is hexadecimal: "0A" is 10, TCP_LISTEN.
      SocketRow row{static_cast<int>(std::strtol(state.c_str(), nullptr, 16)),
                    static_cast<uid_t>(uid), inode};
      if (row.state != TCP_LISTEN) return row;
    }
  }
  return std::nullopt;
}

// Asks the kernel for exactly one socket. Whenever no row is returned, problem says why.
std::optional<SocketRow> serverSideByDiag(const TcpEnds& ends, std::string& problem) {
  std::unique_ptr<mnl_socket, MnlSocketClose> nl(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    problem = "sock_diag: " + common::errnoTextLower(errno);
    return std::nullopt;
  }
  // The kernel answers while it takes the request; the bound only guards.
  const timeval guard{1, 0};
  ::setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);

  // Aligned for the netlink header built in it. The receive loop reuses the buffer, so nlh and req
  // must not be used once the first answer is read.
  alignas(nlmsghdr) std::array<char, 8192> buf{};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  nlh->nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
  const unsigned seq = 1;
  nlh->nlmsg_seq = seq;
  auto* req =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = AF_INET;
  req->sdiag_protocol = IPPROTO_TCP;
  req->idiag_states = ~0u;
  // Source is the peer's side, as in sameConnection, and the fields are in network order while
  // TcpEnds is in host order.
  req->id.idiag_sport = htons(ends.remotePort);
  req->id.idiag_dport = htons(ends.localPort);
  req->id.idiag_src[0] = htonl(ends.remoteAddress);
  req->id.idiag_dst[0] = htonl(ends.localAddress);
  // No cookie is known beforehand, so the kernel is told not to compare one.
  req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) {
    problem = "sock_diag: " + common::errnoTextLower(errno);
    return std::nullopt;
  }
  DiagQuery q{&ends, std::nullopt};
  const unsigned portId = mnl_socket_get_portid(nl.get());
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) {
      problem = "sock_diag: " + common::errnoTextLower(errno);
      return std::nullopt;
    }
    // The sequence number and port id let libmnl reject messages that do not answer this request.
    const int rc =
        mnl_cb_run(buf.data(), static_cast<std::size_t>(n), seq, portId, onDiagMessage, &q);
    if (rc == MNL_CB_ERROR) {
      // ENOENT: no such socket, or no tcp_diag in this kernel.
      problem = "sock_diag: " + common::errnoTextLower(errno);
      return std::nullopt;
    }
    // Once a row is kept, nothing more is read. An answer that onDiagMessage passed over leads
    // back to the receive.
    if (rc == MNL_CB_STOP || q.row) break;
  }
  if (!q.row) problem = "sock_diag: no such connection";
  return q.row;
}

// The deadline is tested only after a look-up, so even one already past allows a single attempt.
PeerOwner tcpPeerOwner(int fd, Clock::time_point until) {
  sockaddr_in local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) {
    return {std::nullopt, "its address: " + common::errnoTextLower(errno)};
  }
  if (local.sin_family != AF_INET || remote.sin_family != AF_INET) {
    return {std::nullopt, "not an IPv4 connection"};
  }
  const TcpEnds ends{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port),
                     ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port)};
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    std::string diagProblem;
    std::optional<SocketRow> row = serverSideByDiag(ends, diagProblem);
    std::string procProblem;
    if (!row) {
      bool tcpReadable = false, tcp6Readable = false;
      const std::string tcp = readProcFile("/proc/net/tcp", tcpReadable);
      const std::string tcp6 = readProcFile("/proc/net/tcp6", tcp6Readable);
      row = serverSideInProcNet(tcp, tcp6, ends);
      // Only the IPv4 table is reported; tcp6 can be absent on a system without IPv6.
      if (!tcpReadable) procProblem = "/proc/net/tcp unreadable";
    }
    if (!row) {
      return {std::nullopt, "no socket of this system holds the other end of the connection (" +
                                diagProblem + (procProblem.empty() ? "" : "; " + procProblem) +
                                ")"};
    }
    // A nonzero inode means the connection has been accepted, and only then is the uid returned.
    if (row->inode != 0) return {row->uid, ""};
    if (!awaitingAccept(*row)) return {std::nullopt, "the other end closed the connection"};
    const auto now = Clock::now();
    if (now >= until) {
      return {std::nullopt, "the listener did not accept the connection in time"};
    }
    // Never sleeps past the deadline, and one last look-up follows the shortened sleep.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
    // Pauses run 100, 200, 400 microseconds and so on up to 20 milliseconds: a quick accept is
    // noticed early, a slow one costs few look-ups.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vantelmoor::ctl
