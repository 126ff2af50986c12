// One shard of the Linux host: a thread running its own io_context, which
// owns the shard's UDP socket and TCP listener, its flows, their idle sweep
// and whatever else is put on its loop (the resolver's connections, the
// relays' tasks). Everything of a shard runs on its thread; flow operations
// called from other threads post their work there.
//
// Internal to the host (linux_host.h is the interface).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "linux_host.h"

namespace vantelmoor::dnsproxy {

class UdpSocketFlow;
class TcpSocketFlow;
class UdpRing;

using HostClock = std::chrono::steady_clock;

// The epoll path's receive buffer: kReceiveSlots datagrams per recvmmsg,
// each slot larger than any UDP payload.
inline constexpr std::size_t kReceiveSlots = 16;
inline constexpr std::size_t kReceiveBufferSize = 65536;
// How long a shard waits before accepting or receiving again after a
// failure that would repeat at once.
inline constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Room for the packet-information control message of either family.
struct SendControl {
  alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo))];
};

// Error objects for the flows' handlers.
FlowError systemError(int err);
FlowError fromErrorCode(const boost::system::error_code& ec);

class HostShard : public std::enable_shared_from_this<HostShard> {
 public:
  // options: this shard's share of the host's bounds. useRing: receive UDP
  // through io_uring (the host checked that the kernel allows it); path
  // names the choice in the listening line.
  HostShard(LinuxHostOptions options, bool useRing, std::string path);
  // Joins the thread if stop() was never reached (misuse guard only).
  ~HostShard();
  HostShard(const HostShard&) = delete;
  HostShard& operator=(const HostShard&) = delete;

  // Starts the shard's thread. Throws std::system_error when it cannot.
  void startThread();

  // Whether the shard's thread was started (and not yet joined).
  bool running() const { return thread_.joinable(); }

  // The shard whose thread calls, or nullptr on any other thread.
  static HostShard* current();

  // Runs f on the shard's thread, unless the shard has finished stopping;
  // then f is destroyed, not run. Never runs f inside the call.
  template <class F>
  void post(F&& f) {
    std::shared_lock lock(postMu_);
    if (postsClosed_) return;
    boost::asio::post(*io_, std::forward<F>(f));
  }

  // Binding, before serving (any one thread). reusePort: the socket joins
  // the address's SO_REUSEPORT group, so that the kernel spreads clients
  // over every shard's sockets.
  std::optional<std::string> bindSockets(const boost::asio::ip::address& address,
                                         std::uint16_t port, bool reusePort);
  // Adopts passed sockets; `udpFd` and `tcpFd` become the shard's (closed
  // with it).
  std::optional<std::string> adoptSockets(int udpFd, int tcpFd);
  bool bound() const { return udpSocket_.has_value(); }
  Endpoint localEndpoint() const { return local_; }

  // On the shard's thread.
  void start(LinuxHost::FlowHandler handler, LinuxHost::QuickAnswer quickAnswer, bool logListening);
  void shutdown();

  // Stopping, from the thread that stops the host: no more posts, then the
  // thread ends once the loop has no work left, and is joined.
  void closePosts();
  void finish();

  const std::shared_ptr<boost::asio::io_context>& loop() const { return io_; }
  const LinuxHostOptions& options() const { return options_; }
  bool shuttingDown() const { return shuttingDown_; }

  // For the flows (shard thread, unless noted).
  void forgetUdp(UdpSocketFlow& flow);
  void touchUdp(UdpSocketFlow& flow);
  void forgetTcp(TcpSocketFlow& flow);
  void touchTcp(TcpSocketFlow& flow);
  // Any thread: bytes of datagrams queued in this shard's UDP flows.
  std::atomic<std::size_t>& queuedBytes() { return queuedBytes_; }
  // Any thread. Sends every datagram to the client, datagram i from
  // sources[i]; one lost for want of buffer space is skipped (as a
  // congested network would). Returns none, HostError::kStopped once the
  // socket is closed, or the first other failure (the rest are still sent).
  OptError sendDatagrams(const std::vector<Bytes>& datagrams,
                         const std::vector<boost::asio::ip::address>& sources,
                         const boost::asio::ip::udp::endpoint& client);
  const boost::asio::ip::udp::endpoint& udpLocal() const { return udpLocal_; }

 private:
  // The thread's loop with io_uring: waits for datagrams and the event
  // loop's work in one place.
  void runRing();
  void onRingDatagram(const sockaddr* client, socklen_t clientLength, msghdr& control,
                      std::span<const std::uint8_t> payload);
  void waitForDatagrams();
  void onDatagramsReady(const boost::system::error_code& ec);
  void receiveDatagram(const boost::asio::ip::udp::endpoint& client, Bytes datagram, Endpoint local,
                       std::vector<std::shared_ptr<UdpSocketFlow>>& ready);
  // The answer quickAnswer_ gives to a received datagram, ready to send.
  std::optional<Bytes> answerAtOnce(std::span<const std::uint8_t> datagram);
  void sendQuickAnswers();
  // The local address a datagram was sent to (its packet information),
  // or none when it came without.
  std::optional<boost::asio::ip::address> localAddressOf(msghdr& msg) const;
  Endpoint localEndpointOf(msghdr& msg) const;
  void setSource(msghdr& msg, SendControl& control, const boost::asio::ip::address& source) const;
  std::optional<std::string> prepareUdp(boost::asio::ip::udp::socket& socket, bool v6);

  void acceptNext();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

  void armSweep();
  void sweep();

  const LinuxHostOptions options_;
  const std::size_t tcpCap_;
  Logger log_{kLogSubsystem, "host"};

  std::shared_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;

  std::string path_;
  bool useRing_ = false;           // set before the thread starts; then its own
  std::unique_ptr<UdpRing> ring_;  // made by startThread(); then the shard's thread only
  std::vector<std::shared_ptr<UdpSocketFlow>> ringReady_;  // flows to hand their datagrams

  std::shared_mutex postMu_;
  bool postsClosed_ = false;

  // Changed on the shard's thread, and by a flow's destructor wherever it
  // runs.
  std::atomic<std::size_t> queuedBytes_{0};

  // Set while binding; read-only afterwards.
  Endpoint local_;
  boost::asio::ip::udp::endpoint udpLocal_;
  // Bound to the wildcard address: each datagram's local address comes
  // with it (IP_PKTINFO / IPV6_PKTINFO) and answers leave from it.
  bool wildcard_ = false;

  // The shard's thread only, from serving on.
  bool shuttingDown_ = false;
  LinuxHost::FlowHandler onNewFlow_;
  LinuxHost::QuickAnswer quickAnswer_;
  // Answers given at once during one receive call, sent together.
  struct QuickReply {
    Bytes answer;
    boost::asio::ip::udp::endpoint client;
    boost::asio::ip::address source;  // wildcard sockets: where the query went
  };
  std::vector<QuickReply> quickReplies_;
  std::optional<boost::asio::ip::udp::socket> udpSocket_;
  // Sends (any thread) hold udpSendMu_ shared; shutdown takes it
  // exclusively to set udpSendStopped_ and close the socket, so no send
  // ever uses a closed or reused descriptor.
  std::shared_mutex udpSendMu_;
  bool udpSendStopped_ = false;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<std::uint8_t[]> receiveBuffer_;
  // Each client address's flows, in the order they were made.
  std::unordered_map<boost::asio::ip::udp::endpoint, std::vector<std::shared_ptr<UdpSocketFlow>>>
      udpFlows_;
  // Live flows, least recently active first.
  std::list<std::shared_ptr<UdpSocketFlow>> udpLru_;
  std::list<std::shared_ptr<TcpSocketFlow>> tcpLru_;
  boost::asio::steady_timer sweepTimer_;
  boost::asio::steady_timer acceptRetryTimer_;
  bool acceptStalled_ = false;  // accept failed for want of resources, nothing left to end
  boost::asio::steady_timer receiveRetryTimer_;
};

}  // namespace vantelmoor::dnsproxy
