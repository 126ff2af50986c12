// A shard of the Linux host on Boost.Asio: its thread, sockets, TCP side
// and idle sweep. The UDP side (receiving, answering at once, sending) is
// host_shard_udp.cpp.
#include "host_shard.h"

#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>

#include "loop_access.h"
#include "tcp_socket_flow.h"
#include "udp_ring.h"
#include "udp_socket_flow.h"

namespace vantelmoor::dnsproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// This is 1 MiB, requested in bindSockets for the UDP socket; adoptSockets leaves a passed
// socket's buffer size as it was.
constexpr int kSocketReceiveBuffer = 1 << 20;
constexpr rlim_t kReservedDescriptors = 64;  // listeners, resolver connections, stdio

// Set and cleared by the lambda in startThread, so current() needs no lock: a thread reads its own
// copy, which is null outside a shard's loop.
thread_local HostShard* currentShard = nullptr;

// Separates accept failures that would repeat at once, because the process or kernel is short of
// something, from those that concern a single connection.
bool isResourceError(const error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// The descriptor limit is the process's: the shards share what it leaves
// for client connections.
std::size_t tcpCapFor(std::size_t asked, std::size_t shards) {
  std::size_t cap = std::max<std::size_t>(1, asked);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // With a soft limit of 1024 and 4 shards, 1024 - 64 = 960 descriptors are shared and a shard
    // gets 240, even if 1000 were asked for. At 128 or below, subtracting the reserve would leave
    // too little or wrap the unsigned value, so half is used: 100 gives 50, then 12 per shard. The
    // result is at least 1.
    rlim_t usable = limit.rlim_cur > kReservedDescriptors * 2
                        ? limit.rlim_cur - kReservedDescriptors
                        : limit.rlim_cur / 2;
    usable /= std::max<std::size_t>(1, shards);
    cap = std::min<std::size_t>(cap, std::max<rlim_t>(1, usable));
  }
  return cap;
}

}  // namespace

FlowError systemError(int err) {
  return FlowError{"POSIX", err, error_code(err, boost::system::system_category()).message()};
}

FlowError fromErrorCode(const error_code& ec) {
  // System errors go through systemError so that they carry the same "POSIX" domain whether they
  // came from errno or from Asio; other categories keep their own name.
  if (ec.category() == boost::system::system_category()) return systemError(ec.value());
  return FlowError{ec.category().name(), ec.value(), ec.message()};
}

// The initializers depend on the order in which the header declares the members: tcpCap_ reads
// options_, since the parameter has been moved from by then, and the timers need io_.
HostShard::HostShard(LinuxHostOptions options, bool useRing, std::string path)
    : options_(std::move(options)),
      tcpCap_(tcpCapFor(options_.maxTcpConnections, options_.shards)),
      io_(std::make_shared<asio::io_context>(1)),
      receiveBuffer_(new std::uint8_t[kReceiveSlots * kReceiveBufferSize]),
      sweepTimer_(*io_),
      acceptRetryTimer_(*io_),
      receiveRetryTimer_(*io_) {
  useRing_ = useRing;
  path_ = std::move(path);
  // Without this guard the loop would stop as soon as it had no pending handler, possibly before
  // start() had posted anything to it.
  work_.emplace(io_->get_executor());
}

HostShard::~HostShard() {
  // finish() has joined the thread; this only guards against misuse.
  if (thread_.joinable()) {
    work_.reset();
    // Unlike finish(), which lets the loop run out of work, this abandons handlers still queued.
    io_->stop();
    // Handlers hold shared_ptrs to the shard, so the last one may be released on the shard's own
    // thread. A thread cannot join itself, and destroying a joinable std::thread terminates the
    // process.
    if (thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

void HostShard::startThread() {
  if (useRing_) {  // made here, so the host's descriptors are all open once it is constructed
    std::string why;
    ring_ = UdpRing::create(loopDescriptor(*io_), why);
    // A failed ring is not an error: the shard falls back to epoll and keeps the reason in path_
    // for the listening line. This is settled before the thread exists, so the thread sees the
    // final useRing_ without a lock.
    if (!ring_) {
      path_ = "udp on epoll (" + why + ")";
      useRing_ = false;
    }
  }
  thread_ = std::thread([this] {
    currentShard = this;
    if (useRing_) {
      runRing();
    } else {
      io_->run();
    }
    currentShard = nullptr;
  });
}

HostShard* HostShard::current() { return currentShard; }

void HostShard::closePosts() {
  // The exclusive lock waits for post() calls in progress, which hold it shared. Once this returns
  // nothing more can enter the loop through post(), so closing must come before finish(), or a
  // late post could land on a loop that has already ended.
  std::unique_lock lock(postMu_);
  postsClosed_ = true;
}

void HostShard::finish() {
  // Dropping the guard lets the loop end once its remaining handlers are done. shutdown() must
  // have run by then: until it does, the sweep timer re-arms itself and the join would not return.
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> HostShard::prepareUdp(udp::socket& socket, bool v6) {
  int one = 1;
  const int fd = socket.native_handle();
  // Asks the kernel to attach the destination address to received datagrams. The option level must
  // match the socket's family.
  const int rc = v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one)
                    : ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  if (rc != 0) return systemError(errno).localizedDescription;
  return std::nullopt;
}

// Returns none on success, otherwise the text of the problem. Both sockets are built as locals and
// moved into the members last, so a failure closes them and bound() stays false.
std::optional<std::string> HostShard::bindSockets(const asio::ip::address& address,
                                                  std::uint16_t port, bool reusePort) {
  const Endpoint where{address.to_string(), port};
  const std::string what = "cannot listen on " + where.description() + ": ";
  error_code ec;
  const int one = 1;
  tcp::acceptor tcpListener(*io_);
  tcp::endpoint tcpEndpoint(address, port);
  tcpListener.open(tcpEndpoint.protocol(), ec);
  if (!ec) tcpListener.set_option(asio::socket_base::reuse_address(true), ec);
  // SO_REUSEPORT has to be set before bind to take effect, here and on the UDP socket below.
  if (!ec && reusePort &&
      ::setsockopt(tcpListener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return what + "tcp: " + systemError(errno).localizedDescription;
  }
  if (!ec) tcpListener.bind(tcpEndpoint, ec);
  if (ec) return what + "tcp: " + ec.message();

  udp::socket udpListener(*io_);
  udp::endpoint udpEndpoint(address, port);
  udpListener.open(udpEndpoint.protocol(), ec);
  if (ec) return what + "udp: " + ec.message();
  wildcard_ = address.is_unspecified();
  if (wildcard_) {
    if (auto problem = prepareUdp(udpListener, address.is_v6())) return what + "udp: " + *problem;
  }
  const int fd = udpListener.native_handle();
  int size = kSocketReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // best effort
  if (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return what + "udp: " + systemError(errno).localizedDescription;
  }
  udpListener.bind(udpEndpoint, ec);
  if (ec) return what + "udp: " + ec.message();
  udpListener.non_blocking(true, ec);
  // Listening starts after the UDP bind has succeeded, so no client can connect to a shard that
  // then fails to start.
  if (!ec) tcpListener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return what + ec.message();

  udpLocal_ = udpEndpoint;
  local_ = where;
  udpSocket_.emplace(std::move(udpListener));
  acceptor_.emplace(std::move(tcpListener));
  return std::nullopt;
}

std::optional<std::string> HostShard::adoptSockets(int udpFd, int tcpFd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(udpFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "passed UDP socket: " + systemError(errno).localizedDescription;
  }
  const bool v6 = address.ss_family == AF_INET6;
  error_code ec;
  udp::socket udpListener(*io_);
  // The family comes from the descriptor itself, because assign needs the protocol. From here on
  // the Asio object owns the descriptor.
  udpListener.assign(v6 ? udp::v6() : udp::v4(), udpFd, ec);
  if (ec) return "passed UDP socket: " + ec.message();
  udpListener.non_blocking(true, ec);
  if (!ec) udpLocal_ = udpListener.local_endpoint(ec);
  if (ec) return "passed UDP socket: " + ec.message();
  wildcard_ = udpLocal_.address().is_unspecified();
  if (wildcard_) {
    if (auto problem = prepareUdp(udpListener, v6)) return "passed UDP socket: " + *problem;
  }
  // getsockname overwrote length with the size of the address it returned, so it is reset to the
  // full buffer.
  length = sizeof address;
  if (::getsockname(tcpFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "passed TCP socket: " + systemError(errno).localizedDescription;
  }
  tcp::acceptor tcpListener(*io_);
  // Nothing here calls listen, as bindSockets does: the passed TCP socket must already be
  // listening.
  tcpListener.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), tcpFd, ec);
  if (ec) return "passed TCP socket: " + ec.message();
  local_ = Endpoint{udpLocal_.address().to_string(), udpLocal_.port()};
  udpSocket_.emplace(std::move(udpListener));
  acceptor_.emplace(std::move(tcpListener));
  return std::nullopt;
}

void HostShard::start(LinuxHost::FlowHandler handler, LinuxHost::QuickAnswer quickAnswer,
                      bool logListening) {
  // The handlers are in place before receiving and accepting begin, since both paths consult them.
  onNewFlow_ = std::move(handler);
  quickAnswer_ = std::move(quickAnswer);
  if (ring_) {
    // The ring receives: the loop's epoll must not wake for the socket too
    // (Asio registered it when it was opened; it finds it gone when it
    // closes it, and ignores that).
    ::epoll_ctl(loopDescriptor(*io_), EPOLL_CTL_DEL, udpSocket_->native_handle(), nullptr);
    ring_->receiveFrom(udpSocket_->native_handle());
  } else {
    waitForDatagrams();
  }
  acceptNext();
  armSweep();
  if (logListening) log_.info("listening on udp+tcp " + local_.description() + ", " + path_);
}

void HostShard::shutdown() {
  // Set first, because cancelling a timer does not recall a handler that is already queued; such
  // handlers check this flag and return.
  shuttingDown_ = true;
  error_code ignored;
  sweepTimer_.cancel();
  acceptRetryTimer_.cancel();
  receiveRetryTimer_.cancel();
  if (acceptor_) acceptor_->close(ignored);
  {
    std::unique_lock lock(udpSendMu_);  // no send is using the socket now
    udpSendStopped_ = true;
    if (ring_) ring_->cancelReceive();
    if (udpSocket_) udpSocket_->close(ignored);
  }
  // The loop walks a copy: forgetUdp erases list nodes, which would invalidate the iterator, and
  // the copied shared_ptrs keep the flows alive meanwhile. The TCP list is treated alike.
  auto udpFlowsLeft = udpLru_;
  for (auto& flow : udpFlowsLeft) flow->end(makeHostError(HostError::kStopped));
  auto tcpFlowsLeft = tcpLru_;
  for (auto& flow : tcpFlowsLeft) flow->end();
  onNewFlow_ = nullptr;
  quickAnswer_ = nullptr;
  quickReplies_.clear();
  ringReady_.clear();
}

void HostShard::acceptNext() {
  // One accept is outstanding at a time, and the captured shared_ptr keeps the shard alive until
  // it completes.
  acceptor_->async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void HostShard::onAccept(const error_code& ec, tcp::socket socket) {
  if (shuttingDown_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (!isResourceError(ec)) return acceptNext();  // e.g. the client gave up meanwhile
    // Out of descriptors or memory before the cap was reached (a small
    // RLIMIT_NOFILE): as at the cap, the least recently active connection
    // makes room, so idle clients cannot keep new ones out. Each pass ends
    // one connection, so this cannot spin.
    if (!tcpLru_.empty()) {
      auto oldest = tcpLru_.front();
      oldest->end();
      return acceptNext();
    }
    // Nothing of ours to give up: the connection stays in the backlog, and
    // accepting again at once would spin. Retry shortly; log once per stall.
    if (!acceptStalled_) log_.error("tcp accept: " + ec.message());
    acceptStalled_ = true;
    acceptRetryTimer_.expires_after(kAcceptRetryDelay);
    acceptRetryTimer_.async_wait([self = shared_from_this()](const error_code& timerError) {
      if (!timerError && !self->shuttingDown_) self->acceptNext();
    });
    return;
  }
  // A success ends the stall, so the next one is logged again.
  acceptStalled_ = false;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Room is made before the new flow is inserted: with a cap of 240 and 240 live connections, the
  // least recently active one is ended first.
  if (tcpLru_.size() >= tcpCap_ && !tcpLru_.empty()) {
    auto oldest = tcpLru_.front();
    oldest->end();
  }
  auto flow = std::make_shared<TcpSocketFlow>(shared_from_this(), std::move(socket));
  // The flow is registered before the handler sees it, because forgetTcp and touchTcp rely on
  // these two fields. A missing handler or a refusal ends the flow at once.
  flow->registered = true;
  flow->lruPosition = tcpLru_.insert(tcpLru_.end(), flow);
  if (!(onNewFlow_ && onNewFlow_(flow))) flow->end();
  acceptNext();
}

void HostShard::forgetTcp(TcpSocketFlow& flow) {
  // Makes a second call harmless; lruPosition is invalid after the erase.
  if (!flow.registered) return;
  flow.registered = false;
  // Holds the flow until the erase is done, as the list's reference may be the last.
  auto keep = *flow.lruPosition;
  tcpLru_.erase(flow.lruPosition);
}

void HostShard::touchTcp(TcpSocketFlow& flow) {
  flow.lastActivity = HostClock::now();
  // Moving the node keeps lruPosition valid and the list ordered by last activity, which sweep()
  // and eviction depend on. The flow must still be in the list.
  tcpLru_.splice(tcpLru_.end(), tcpLru_, flow.lruPosition);
}

void HostShard::armSweep() {
  using std::chrono::milliseconds;
  // A 20 s timeout gives 5 s, cut to 1000 ms, so an idle flow ends roughly 20 to 21 s after its
  // last activity. The lower bound keeps a tiny timeout from re-arming with no delay.
  milliseconds interval =
      std::clamp(std::chrono::duration_cast<milliseconds>(options_.idleTimeout / 4),
                 milliseconds(1), milliseconds(1000));
  sweepTimer_.expires_after(interval);
  sweepTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->shuttingDown_) return;
    self->sweep();
    self->armSweep();
  });
}

void HostShard::sweep() {
  const auto cutoff = HostClock::now() - options_.idleTimeout;
  std::vector<std::shared_ptr<UdpSocketFlow>> idleUdp;
  for (const auto& flow : udpLru_) {
    // The oldest activity comes first, so the first recent flow ends the search. With a 20 s
    // timeout at time 100 the cutoff is 80: a flow last active at 80 is idle, one at 81 is not.
    if (flow->lastActivity > cutoff) break;
    idleUdp.push_back(flow);
  }
  std::vector<std::shared_ptr<TcpSocketFlow>> idleTcp;
  for (const auto& flow : tcpLru_) {
    if (flow->lastActivity > cutoff) break;
    idleTcp.push_back(flow);
  }
  // Flows are ended after both walks, so that the lists do not change under the iterators. Idle
  // UDP flows end without an error, unlike those cut off by shutdown().
  for (auto& flow : idleUdp) flow->end(std::nullopt);
  for (auto& flow : idleTcp) flow->end();
}

}  // namespace vantelmoor::dnsproxy
