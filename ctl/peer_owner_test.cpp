// Who accepted a TCP connection: the rows of /proc/net/tcp{,6} read as
// text, and both look-ups against the kernel on real loopback connections.
#include "peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/unique_fd.h"

namespace vantelmoor::ctl {
namespace {

using common::UniqueFd;

TEST(PeerOwner, FindsTheServerSideOfTheConnectionInProcNetTcp) {
  // Our connection: 127.0.0.1:40000 (9C40) to 127.0.0.1:49172 (C014).
  const TcpEnds ends{0x7F000001, 40000, 0x7F000001, 49172};
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n";
  const std::string listener =
      "   0: 0100007F:C014 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 "
      "11 1 0 100 0 0 10 0\n";
  const std::string ours =  // our own socket: the wrong direction
      "   1: 0100007F:9C40 0100007F:C014 01 00000000:00000000 00:00000000 00000000     0        0 "
      "12 1 0 20 4 30 10 -1\n";
  const std::string accepted =
      "   2: 0100007F:C014 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1002        0 "
      "13 1 0 20 4 30 10 -1\n";
  const std::string queued =  // complete, not accepted yet
      "   2: 0100007F:C014 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 "
      "0 1 0 20 4 30 10 -1\n";
  const std::string otherClient =
      "   3: 0100007F:C014 0100007F:9C41 01 00000000:00000000 00:00000000 00000000  1003        0 "
      "14 1 0 20 4 30 10 -1\n";
  const std::string head6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string dualStack =
      "   0: 0000000000000000FFFF00000100007F:C014 0000000000000000FFFF00000100007F:9C40 01 "
      "00000000:00000000 00:00000000 00000000  1004        0 15 1 0 100 0 0 10 0\n";
  struct TestCase {
    std::string what, tcp, tcp6;
    std::optional<SocketRow> row;
  };
  const std::vector<TestCase> cases = {
      {"accepted", head + listener + ours + accepted, head6, SocketRow{TCP_ESTABLISHED, 1002, 13}},
      {"queued", head + listener + ours + queued, head6, SocketRow{TCP_ESTABLISHED, 0, 0}},
      // The squatter closed its listener after accept(): still its socket.
      {"no listener", head + ours + accepted, "", SocketRow{TCP_ESTABLISHED, 1002, 13}},
      {"dual-stack server", head + ours, head6 + dualStack, SocketRow{TCP_ESTABLISHED, 1004, 15}},
      // A listener or another client's connection says nothing about ours.
      {"listener only", head + listener + ours + otherClient, head6, std::nullopt},
      {"nothing", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto row = serverSideInProcNet(c.tcp, c.tcp6, ends);
    ASSERT_EQ(row.has_value(), c.row.has_value()) << c.what;
    if (!row) continue;
    EXPECT_EQ(row->state, c.row->state) << c.what;
    EXPECT_EQ(row->uid, c.row->uid) << c.what;
    EXPECT_EQ(row->inode, c.row->inode) << c.what;
  }
}

std::string readAll(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A listener on 127.0.0.1 and a client connected to it.
struct Loopback {
  Loopback() {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener.get(), 4) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen");
    }
    client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      throw std::runtime_error("connect");
    }
    sockaddr_in local{};
    socklen_t ll = sizeof local;
    ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &ll);
    ends = {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port), ntohl(addr.sin_addr.s_addr),
            ntohs(addr.sin_port)};
  }
  UniqueFd listener, client;
  TcpEnds ends;
};

TEST(PeerOwner, BothLookUpsSeeTheAcceptingSocketOfARealConnection) {
  Loopback l;
  // Queued: no process holds the server side yet.
  std::string problem;
  const auto queuedByDiag = serverSideByDiag(l.ends, problem);
  const auto queuedInProc = serverSideInProcNet(readAll("/proc/net/tcp"), "", l.ends);
  ASSERT_TRUE(queuedInProc);
  EXPECT_EQ(queuedInProc->inode, 0u);
  if (queuedByDiag) {
    EXPECT_EQ(queuedByDiag->inode, 0u);
  }

  UniqueFd accepted(::accept4(l.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  struct stat st {};
  ASSERT_EQ(::fstat(accepted.get(), &st), 0);
  const auto inProc = serverSideInProcNet(readAll("/proc/net/tcp"), "", l.ends);
  ASSERT_TRUE(inProc);
  EXPECT_EQ(inProc->state, TCP_ESTABLISHED);
  EXPECT_EQ(inProc->inode, st.st_ino);
  EXPECT_EQ(inProc->uid, ::geteuid());
  const auto byDiag = serverSideByDiag(l.ends, problem);
  if (!byDiag) GTEST_SKIP() << "no socket diagnostics in this kernel: " << problem;
  EXPECT_EQ(byDiag->state, TCP_ESTABLISHED);
  EXPECT_EQ(byDiag->inode, st.st_ino);
  EXPECT_EQ(byDiag->uid, ::geteuid());
  EXPECT_TRUE(queuedByDiag);

  // The listener gone, the accepted socket still tells its owner.
  l.listener.reset();
  EXPECT_EQ(tcpPeerOwner(l.client.get(), std::chrono::steady_clock::now()).uid, ::geteuid());
  // Its process closed it: nobody to tell.
  accepted.reset();
  const PeerOwner closed = tcpPeerOwner(l.client.get(), std::chrono::steady_clock::now());
  EXPECT_FALSE(closed.uid);
  EXPECT_FALSE(closed.problem.empty());
}

TEST(PeerOwner, AConnectionNeverAcceptedHasNoOwnerOnceTheDeadlinePasses) {
  Loopback l;
  const PeerOwner owner = tcpPeerOwner(
      l.client.get(), std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  EXPECT_FALSE(owner.uid);
  EXPECT_EQ(owner.problem, "the listener did not accept the connection in time");
}

}  // namespace
}  // namespace vantelmoor::ctl
