// The Linux host on Boost.Asio. Sockets, timers and every flow's state live
// on the one I/O thread: flow operations called from other threads post
// their work there, so the only state touched across threads is the two
// close flags of each flow (atomics) and the post gate.
//
// UDP datagrams are received with recvmsg and sent with sendmsg by hand
// because Asio has no way to read or set a datagram's local address
// (IP_PKTINFO / IPV6_PKTINFO); everything else is plain Asio.
#include "linux_host.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantelmoor::dnsproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

FlowError makeHostError(HostError code) {
  const char* text = "";
  switch (code) {
    case HostError::stopped:
      text = "host stopped";
      break;
    case HostError::closed:
      text = "flow direction closed";
      break;
    case HostError::busy:
      text = "another operation of this kind is outstanding on the flow";
      break;
    case HostError::invalidArgument:
      text = "invalid endpoints for this flow";
      break;
    case HostError::ended:
      text = "connection ended (idle or evicted)";
      break;
  }
  return FlowError{kHostErrorDomain, static_cast<std::int64_t>(code), text};
}

namespace {

constexpr std::size_t kMaxDatagramsPerWakeup = 256;
constexpr std::size_t kReceiveBufferSize = 65536;  // larger than any UDP payload
constexpr std::size_t kReceiveSlots = 16;          // datagrams per receive call

// Room for the packet-information control message of either family.
struct SendControl {
  alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo))];
};
struct ReceiveControl {
  alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) +
                                       CMSG_SPACE(sizeof(in_pktinfo))];
};
constexpr int kSocketReceiveBuffer = 1 << 20;
constexpr rlim_t kReservedDescriptors = 64;  // listeners, resolver connections, stdio
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

FlowError systemError(int err) {
  return FlowError{"POSIX", err, error_code(err, boost::system::system_category()).message()};
}

FlowError fromErrorCode(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return systemError(ec.value());
  return FlowError{ec.category().name(), ec.value(), ec.message()};
}

bool isTransientSendError(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM;
}

bool isResourceError(const error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// The worker pool. Tasks spawned after close() began are dropped.
class PoolTasks final : public TaskRuntime {
 public:
  explicit PoolTasks(unsigned threads) : pool_(threads) {}

  void spawn(std::function<void()> task) override {
    std::shared_lock lock(mu_);
    if (closed_) return;  // dropped: destroyed by the caller, not run
    asio::post(pool_, std::move(task));
  }

  // Drops later tasks, lets queued and running ones finish, joins the pool.
  void close() {
    {
      std::unique_lock lock(mu_);
      closed_ = true;
    }
    pool_.join();
  }

 private:
  std::shared_mutex mu_;
  bool closed_ = false;
  asio::thread_pool pool_;
};

unsigned defaultThreads(unsigned asked) {
  if (asked > 0) return asked;
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t tcpCapFor(std::size_t asked) {
  std::size_t cap = std::max<std::size_t>(1, asked);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    rlim_t usable = limit.rlim_cur > kReservedDescriptors * 2
                        ? limit.rlim_cur - kReservedDescriptors
                        : limit.rlim_cur / 2;
    cap = std::min<std::size_t>(cap, std::max<rlim_t>(1, usable));
  }
  return cap;
}

std::string addressText(const asio::ip::address& address) { return address.to_string(); }

class UdpFlowImpl;
class TcpFlowImpl;

}  // namespace

struct LinuxHost::Core : std::enable_shared_from_this<LinuxHost::Core> {
  explicit Core(LinuxHostOptions opts);
  ~Core();

  // Runs f on the I/O thread, unless the host has finished stopping; then f
  // is destroyed, not run.
  template <class F>
  void post(F&& f) {
    std::shared_lock lock(postMu);
    if (postsClosed) return;
    asio::post(io, std::forward<F>(f));
  }
  void closePosts() {
    std::unique_lock lock(postMu);
    postsClosed = true;
  }

  std::optional<std::string> adoptSockets();
  std::optional<std::string> bindSockets(const Endpoint& where);
  void start(FlowHandler handler);
  void shutdown();

  // UDP (I/O thread).
  void waitForDatagrams();
  void onDatagramsReady(const error_code& ec);
  void receiveDatagram(const udp::endpoint& client, Bytes datagram, Endpoint local,
                       std::vector<std::shared_ptr<UdpFlowImpl>>& ready);
  Endpoint localEndpointOf(msghdr& msg) const;
  // Sends every datagram to the client, datagram i from sources[i]; one lost
  // for want of buffer space is skipped (as a congested network would).
  // Returns 0 or the errno of the first other failure (the rest are still
  // sent).
  int sendDatagrams(const std::vector<Bytes>& datagrams,
                    const std::vector<asio::ip::address>& sources, const udp::endpoint& client);
  void setSource(msghdr& msg, SendControl& control, const asio::ip::address& source) const;
  void forgetUdp(UdpFlowImpl& flow);
  void touchUdp(UdpFlowImpl& flow);

  // TCP (I/O thread).
  void acceptNext();
  void onAccept(const error_code& ec, tcp::socket socket);
  void forgetTcp(TcpFlowImpl& flow);
  void touchTcp(TcpFlowImpl& flow);

  void armSweep();
  void sweep();

  const LinuxHostOptions options;
  const std::size_t tcpCap;
  Logger log{kLogSubsystem, "host"};
  std::shared_ptr<PoolTasks> tasks;

  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;

  std::shared_mutex postMu;
  bool postsClosed = false;

  // Bytes of datagrams queued in all UDP flows (changed on the I/O thread,
  // and by a flow's destructor wherever it runs).
  std::atomic<std::size_t> queuedBytes{0};

  // Set by bindSockets before serving; read-only afterwards.
  Endpoint local;
  udp::endpoint udpLocal;

  // I/O thread only from serve() on.
  bool shuttingDown = false;
  FlowHandler onNewFlow;
  std::optional<udp::socket> udpSocket;
  // Sends (any thread) hold udpSendMu shared; shutdown takes it exclusively
  // to set udpSendStopped and close the socket, so no send ever uses a
  // closed or reused descriptor.
  std::shared_mutex udpSendMu;
  bool udpSendStopped = false;
  std::optional<tcp::acceptor> acceptor;
  // kReceiveSlots buffers of kReceiveBufferSize bytes, left uninitialised.
  std::unique_ptr<std::uint8_t[]> receiveBuffer{
      new std::uint8_t[kReceiveSlots * kReceiveBufferSize]};
  std::unordered_map<udp::endpoint, std::shared_ptr<UdpFlowImpl>> udpFlows;
  // Live flows, least recently active first.
  std::list<std::shared_ptr<UdpFlowImpl>> udpLru;
  std::list<std::shared_ptr<TcpFlowImpl>> tcpLru;
  asio::steady_timer sweepTimer{io};
  asio::steady_timer acceptRetryTimer{io};
  bool acceptStalled = false;  // accept failed for want of resources, nothing left to end
  asio::steady_timer receiveRetryTimer{io};
};

namespace {

using Core = LinuxHost::Core;

// One client address's datagrams.
class UdpFlowImpl final : public UDPFlow, public std::enable_shared_from_this<UdpFlowImpl> {
 public:
  UdpFlowImpl(std::shared_ptr<Core> core, udp::endpoint client)
      : core_(std::move(core)), client_(std::move(client)) {}
  ~UdpFlowImpl() override { clearQueue(); }

  void open(std::function<void(OptError)> done) override {
    core_->post([core = core_, done = std::move(done)] {
      done(core->shuttingDown ? OptError(makeHostError(HostError::stopped)) : std::nullopt);
    });
  }

  void closeRead(OptError) override {
    if (readClosed_.exchange(true)) return;
    core_->post([self = shared_from_this()] { self->afterClose(); });
  }

  void closeWrite(OptError) override {
    if (writeClosed_.exchange(true)) return;
    core_->post([self = shared_from_this()] { self->afterClose(); });
  }

  void readDatagrams(ReadHandler done) override {
    core_->post([self = shared_from_this(), done = std::move(done)]() mutable {
      self->startRead(std::move(done));
    });
  }

  void writeDatagrams(std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints,
                      std::function<void(OptError)> done) override {
    if (writeClosed_) {
      core_->post([done = std::move(done)] { done(makeHostError(HostError::closed)); });
      return;
    }
    // The answers leave at once, from the calling thread (the socket is
    // safe to send on from any thread): no hop to the I/O thread on the
    // way to the client. The completion and the flow's bookkeeping follow
    // on the I/O thread.
    OptError result = send(datagrams, endpoints);
    core_->post(
        [self = shared_from_this(), result = std::move(result), done = std::move(done)]() mutable {
          if (!result && self->registered) self->core_->touchUdp(*self);
          done(std::move(result));
        });
  }

  // The rest runs on the I/O thread only.

  // Queues a datagram, or drops it when this flow's queue or the host's
  // budget of queued bytes is full (as a congested network would).
  void enqueue(Bytes datagram, Endpoint local) {
    if (queue_.size() >= core_->options.maxQueuedDatagrams) return;
    const std::size_t size = datagram.size() + kQueuedDatagramCharge;
    if (core_->queuedBytes.load(std::memory_order_relaxed) + size > core_->options.maxQueuedBytes) {
      return;
    }
    core_->queuedBytes.fetch_add(size, std::memory_order_relaxed);
    queuedBytes_ += size;
    queue_.emplace_back(std::move(datagram), std::move(local));
  }

  bool readPending() const { return static_cast<bool>(pendingRead_); }

  void deliverQueued() {
    if (!pendingRead_ || queue_.empty()) return;
    ReadHandler done = std::move(pendingRead_);
    pendingRead_ = nullptr;
    deliver(done);
  }

  // Ends the flow (idle, evicted, declined, stopped): forgets it; a pending
  // read completes as the end of the flow, or with `error` when one is given
  // (the host stops; queued datagrams are then discarded). Without an error,
  // datagrams already queued stay readable before the end.
  void end(OptError error) {
    ended_ = true;
    if (error) clearQueue();
    if (registered) core_->forgetUdp(*this);
    if (pendingRead_) {
      ReadHandler done = std::move(pendingRead_);
      pendingRead_ = nullptr;
      done(std::nullopt, std::nullopt, std::move(error));
    }
  }

  const udp::endpoint& client() const { return client_; }

  bool registered = false;
  Clock::time_point lastActivity = Clock::now();
  std::list<std::shared_ptr<UdpFlowImpl>>::iterator lruPosition;

 private:
  void startRead(ReadHandler done) {
    if (core_->shuttingDown)
      return done(std::nullopt, std::nullopt, makeHostError(HostError::stopped));
    if (pendingRead_) return done(std::nullopt, std::nullopt, makeHostError(HostError::busy));
    if (registered) core_->touchUdp(*this);
    if (readClosed_) return done(std::nullopt, std::nullopt, std::nullopt);
    if (!queue_.empty()) return deliver(done);
    if (ended_) return done(std::nullopt, std::nullopt, std::nullopt);
    pendingRead_ = std::move(done);
  }

  void deliver(const ReadHandler& done) {
    std::vector<Bytes> datagrams;
    std::vector<Endpoint> endpoints;
    datagrams.reserve(queue_.size());
    endpoints.reserve(queue_.size());
    for (auto& [datagram, endpoint] : queue_) {
      datagrams.push_back(std::move(datagram));
      endpoints.push_back(std::move(endpoint));
    }
    clearQueue();
    done(std::move(datagrams), std::move(endpoints), std::nullopt);
  }

  // A flow whose write side is closed can answer nothing more, so it is
  // forgotten at once: the client's next datagram starts a new flow. What
  // was queued stays readable, then reads return the end.
  void clearQueue() {
    queue_.clear();
    core_->queuedBytes.fetch_sub(queuedBytes_, std::memory_order_relaxed);
    queuedBytes_ = 0;
  }

  void afterClose() {
    if (readClosed_) clearQueue();
    if (writeClosed_) {
      ended_ = true;
      if (registered) core_->forgetUdp(*this);
    }
    if (pendingRead_ && (readClosed_ || (ended_ && queue_.empty()))) {
      ReadHandler done = std::move(pendingRead_);
      pendingRead_ = nullptr;
      done(std::nullopt, std::nullopt, std::nullopt);
    }
  }

  // Any thread.
  OptError send(const std::vector<Bytes>& datagrams, const std::vector<Endpoint>& endpoints) {
    if (datagrams.size() != endpoints.size()) return makeHostError(HostError::invalidArgument);
    std::vector<asio::ip::address> sources;
    sources.reserve(endpoints.size());
    for (const Endpoint& endpoint : endpoints) {
      error_code ec;
      auto address = asio::ip::make_address(endpoint.host, ec);
      if (ec || endpoint.port != core_->udpLocal.port()) {
        return makeHostError(HostError::invalidArgument);
      }
      if (core_->udpLocal.address().is_v4() && !address.is_v4()) {
        return makeHostError(HostError::invalidArgument);
      }
      sources.push_back(address);
    }
    std::shared_lock lock(core_->udpSendMu);
    if (core_->udpSendStopped) return makeHostError(HostError::stopped);
    if (int err = core_->sendDatagrams(datagrams, sources, client_); err != 0) {
      return systemError(err);
    }
    return std::nullopt;
  }

  const std::shared_ptr<Core> core_;
  const udp::endpoint client_;
  std::atomic<bool> readClosed_{false};
  std::atomic<bool> writeClosed_{false};
  // I/O thread only.
  std::deque<std::pair<Bytes, Endpoint>> queue_;
  std::size_t queuedBytes_ = 0;  // bytes of the datagrams in queue_
  ReadHandler pendingRead_;
  bool ended_ = false;
};

// One accepted TCP connection.
class TcpFlowImpl final : public TCPFlow, public std::enable_shared_from_this<TcpFlowImpl> {
 public:
  TcpFlowImpl(std::shared_ptr<Core> core, tcp::socket socket)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        readBuffer_(std::max<std::size_t>(1, core_->options.tcpReadSize)) {}

  void open(std::function<void(OptError)> done) override {
    core_->post([core = core_, done = std::move(done)] {
      done(core->shuttingDown ? OptError(makeHostError(HostError::stopped)) : std::nullopt);
    });
  }

  void closeRead(OptError) override {
    if (readClosed_.exchange(true)) return;
    core_->post([self = shared_from_this()] {
      error_code ignored;
      if (self->socket_.is_open()) self->socket_.shutdown(tcp::socket::shutdown_receive, ignored);
      self->releaseIfClosed();
    });
  }

  void closeWrite(OptError) override {
    if (writeClosed_.exchange(true)) return;
    core_->post([self = shared_from_this()] {
      error_code ignored;
      if (self->socket_.is_open()) self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->releaseIfClosed();
    });
  }

  void readData(ReadHandler done) override {
    core_->post([self = shared_from_this(), done = std::move(done)]() mutable {
      self->startRead(std::move(done));
    });
  }

  void writeData(Bytes data, std::function<void(OptError)> done) override {
    if (writeClosed_) {
      core_->post([done = std::move(done)] { done(makeHostError(HostError::closed)); });
      return;
    }
    core_->post(
        [self = shared_from_this(), data = std::move(data), done = std::move(done)]() mutable {
          self->startWrite(std::move(data), std::move(done));
        });
  }

  // The rest runs on the I/O thread only.

  // Ends the connection (idle, evicted, declined, stopped): forgets it and
  // closes the socket; pending operations complete through their handlers.
  void end() {
    ended_ = true;
    if (registered) core_->forgetTcp(*this);
    error_code ignored;
    socket_.close(ignored);
  }

  bool registered = false;
  Clock::time_point lastActivity = Clock::now();
  std::list<std::shared_ptr<TcpFlowImpl>>::iterator lruPosition;

 private:
  void startRead(ReadHandler done) {
    if (core_->shuttingDown) return done(std::nullopt, makeHostError(HostError::stopped));
    if (readPending_) return done(std::nullopt, makeHostError(HostError::busy));
    if (ended_ || peerClosed_ || readClosed_) return done(Bytes{}, std::nullopt);
    readPending_ = true;
    if (registered) core_->touchTcp(*this);
    socket_.async_read_some(
        asio::buffer(readBuffer_),
        [self = shared_from_this(), done = std::move(done)](const error_code& ec, std::size_t n) {
          self->finishRead(ec, n, done);
        });
  }

  void finishRead(const error_code& ec, std::size_t n, const ReadHandler& done) {
    readPending_ = false;
    if (registered) core_->touchTcp(*this);
    if (!ec) {
      auto first = readBuffer_.begin();
      return done(Bytes(first, first + static_cast<std::ptrdiff_t>(n)), std::nullopt);
    }
    if (ec == asio::error::eof) {
      peerClosed_ = true;
      return done(Bytes{}, std::nullopt);
    }
    if (core_->shuttingDown) return done(std::nullopt, makeHostError(HostError::stopped));
    if (ended_ || readClosed_) return done(Bytes{}, std::nullopt);  // ended on our side
    done(std::nullopt, fromErrorCode(ec));
  }

  void startWrite(Bytes data, std::function<void(OptError)> done) {
    if (core_->shuttingDown) return done(makeHostError(HostError::stopped));
    if (ended_) return done(makeHostError(HostError::ended));
    if (writePending_) return done(makeHostError(HostError::busy));
    writePending_ = true;
    writeBuffer_ = std::move(data);
    if (registered) core_->touchTcp(*this);
    asio::async_write(socket_, asio::buffer(writeBuffer_),
                      [self = shared_from_this(), done = std::move(done)](
                          const error_code& ec, std::size_t) { self->finishWrite(ec, done); });
  }

  void finishWrite(const error_code& ec, const std::function<void(OptError)>& done) {
    writePending_ = false;
    Bytes().swap(writeBuffer_);
    if (registered) core_->touchTcp(*this);
    if (!ec) return done(std::nullopt);
    if (core_->shuttingDown) return done(makeHostError(HostError::stopped));
    if (ended_) return done(makeHostError(HostError::ended));
    // The peer is gone (reset, or its side broke): nothing more can reach
    // it, so the connection is finished now rather than at the idle
    // time-out; a pending read completes as the end of the stream.
    end();
    done(fromErrorCode(ec));
  }

  void releaseIfClosed() {
    if (!readClosed_ || !writeClosed_) return;
    if (registered) core_->forgetTcp(*this);
    error_code ignored;
    socket_.close(ignored);
  }

  const std::shared_ptr<Core> core_;
  tcp::socket socket_;
  std::atomic<bool> readClosed_{false};
  std::atomic<bool> writeClosed_{false};
  // I/O thread only.
  std::vector<std::uint8_t> readBuffer_;
  Bytes writeBuffer_;
  bool readPending_ = false;
  bool writePending_ = false;
  bool peerClosed_ = false;
  bool ended_ = false;
};

}  // namespace

LinuxHost::Core::Core(LinuxHostOptions opts)
    : options(std::move(opts)),
      tcpCap(tcpCapFor(options.maxTcpConnections)),
      tasks(std::make_shared<PoolTasks>(defaultThreads(options.workerThreads))) {
  work.emplace(io.get_executor());
  ioThread = std::thread([this] { io.run(); });
}

LinuxHost::Core::~Core() {
  // stop() has joined the thread; this only guards against misuse.
  if (ioThread.joinable()) {
    work.reset();
    io.stop();
    if (ioThread.get_id() != std::this_thread::get_id()) {
      ioThread.join();
    } else {
      ioThread.detach();
    }
  }
}

std::optional<std::string> LinuxHost::Core::bindSockets(const Endpoint& where) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(where.host, ec);
  if (ec) return "invalid listen address " + where.description();
  const std::string what = "cannot listen on " + where.description() + ": ";
  // With port 0 the TCP listener picks the port, which may be taken for UDP:
  // try a few ports.
  const int attempts = where.port == 0 ? 20 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    tcp::acceptor tcpListener(io);
    tcp::endpoint tcpEndpoint(address, where.port);
    tcpListener.open(tcpEndpoint.protocol(), ec);
    if (!ec) tcpListener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) tcpListener.bind(tcpEndpoint, ec);
    if (ec) return what + "tcp: " + ec.message();
    const std::uint16_t port = tcpListener.local_endpoint(ec).port();
    if (ec) return what + "tcp: " + ec.message();

    udp::socket udpListener(io);
    udp::endpoint udpEndpoint(address, port);
    udpListener.open(udpEndpoint.protocol(), ec);
    if (ec) return what + "udp: " + ec.message();
    int one = 1;
    int fd = udpListener.native_handle();
    int rc = address.is_v4() ? ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one)
                             : ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    if (rc != 0) return what + "udp: " + systemError(errno).localizedDescription;
    int size = kSocketReceiveBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // best effort
    udpListener.bind(udpEndpoint, ec);
    if (ec == asio::error::address_in_use && attempt + 1 < attempts) continue;
    if (ec) return what + "udp: " + ec.message();
    udpListener.non_blocking(true, ec);
    if (!ec) tcpListener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return what + ec.message();

    udpLocal = udp::endpoint(address, port);
    local = Endpoint{addressText(address), port};
    udpSocket.emplace(std::move(udpListener));
    acceptor.emplace(std::move(tcpListener));
    return std::nullopt;
  }
  return what + "no port free for both udp and tcp";
}

std::optional<std::string> LinuxHost::Core::adoptSockets() {
  const auto& udpFds = options.udpListenFds;
  const auto& tcpFds = options.tcpListenFds;
  if (udpFds.size() != 1 || tcpFds.size() != 1) {
    return "passed sockets: need one UDP and one TCP socket, got " + std::to_string(udpFds.size()) +
           " and " + std::to_string(tcpFds.size());
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(udpFds[0], reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "passed UDP socket: " + systemError(errno).localizedDescription;
  }
  const bool v6 = address.ss_family == AF_INET6;
  error_code ec;
  udp::socket udpListener(io);
  udpListener.assign(v6 ? udp::v6() : udp::v4(), udpFds[0], ec);
  if (ec) return "passed UDP socket: " + ec.message();
  int one = 1;
  int rc = v6 ? ::setsockopt(udpFds[0], IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one)
              : ::setsockopt(udpFds[0], IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  if (rc != 0) return "passed UDP socket: " + systemError(errno).localizedDescription;
  udpListener.non_blocking(true, ec);
  if (!ec) udpLocal = udpListener.local_endpoint(ec);
  if (ec) return "passed UDP socket: " + ec.message();
  length = sizeof address;
  if (::getsockname(tcpFds[0], reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "passed TCP socket: " + systemError(errno).localizedDescription;
  }
  tcp::acceptor tcpListener(io);
  tcpListener.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), tcpFds[0], ec);
  if (ec) return "passed TCP socket: " + ec.message();
  local = Endpoint{addressText(udpLocal.address()), udpLocal.port()};
  udpSocket.emplace(std::move(udpListener));
  acceptor.emplace(std::move(tcpListener));
  return std::nullopt;
}

void LinuxHost::Core::start(FlowHandler handler) {
  onNewFlow = std::move(handler);
  waitForDatagrams();
  acceptNext();
  armSweep();
  log.info("listening on udp+tcp " + local.description());
}

void LinuxHost::Core::shutdown() {
  shuttingDown = true;
  error_code ignored;
  sweepTimer.cancel();
  acceptRetryTimer.cancel();
  receiveRetryTimer.cancel();
  if (acceptor) acceptor->close(ignored);
  {
    std::unique_lock lock(udpSendMu);  // no send is using the socket now
    udpSendStopped = true;
    if (udpSocket) udpSocket->close(ignored);
  }
  auto udpFlowsLeft = udpLru;
  for (auto& flow : udpFlowsLeft) flow->end(makeHostError(HostError::stopped));
  auto tcpFlowsLeft = tcpLru;
  for (auto& flow : tcpFlowsLeft) flow->end();
  onNewFlow = nullptr;
}

void LinuxHost::Core::waitForDatagrams() {
  udpSocket->async_wait(udp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    self->onDatagramsReady(ec);
  });
}

void LinuxHost::Core::onDatagramsReady(const error_code& ec) {
  if (shuttingDown || ec == asio::error::operation_aborted) return;
  if (ec) {
    log.error("udp receive: " + ec.message());
    receiveRetryTimer.expires_after(kAcceptRetryDelay);
    receiveRetryTimer.async_wait([self = shared_from_this()](const error_code& timerError) {
      if (!timerError && !self->shuttingDown) self->waitForDatagrams();
    });
    return;
  }
  std::vector<std::shared_ptr<UdpFlowImpl>> ready;
  const int fd = udpSocket->native_handle();
  // Up to kReceiveSlots datagrams per system call, each slot large enough
  // for any UDP payload (pages of a slot become resident only as far as
  // datagrams reach into it).
  std::array<udp::endpoint, kReceiveSlots> clients;
  std::array<iovec, kReceiveSlots> iovs;
  std::array<ReceiveControl, kReceiveSlots> controls;
  std::array<mmsghdr, kReceiveSlots> headers;
  for (std::size_t received = 0; received < kMaxDatagramsPerWakeup;) {
    for (std::size_t i = 0; i < kReceiveSlots; ++i) {
      iovs[i] = iovec{receiveBuffer.get() + i * kReceiveBufferSize, kReceiveBufferSize};
      msghdr& msg = headers[i].msg_hdr;
      msg = msghdr{};
      msg.msg_name = clients[i].data();
      msg.msg_namelen = static_cast<socklen_t>(clients[i].capacity());
      msg.msg_iov = &iovs[i];
      msg.msg_iovlen = 1;
      msg.msg_control = controls[i].bytes;
      msg.msg_controllen = sizeof controls[i].bytes;
      headers[i].msg_len = 0;
    }
    const int n = ::recvmmsg(fd, headers.data(), kReceiveSlots, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: drained. Anything else (an ICMP error reported on the
      // socket, ENOMEM) concerns one datagram: wait for the next one.
      break;
    }
    for (int i = 0; i < n; ++i) {
      msghdr& msg = headers[i].msg_hdr;
      if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;  // malformed: dropped
      clients[i].resize(msg.msg_namelen);
      const auto* data = static_cast<const std::uint8_t*>(iovs[i].iov_base);
      Bytes datagram(data, data + headers[i].msg_len);
      receiveDatagram(clients[i], std::move(datagram), localEndpointOf(msg), ready);
      if (shuttingDown) return;
    }
    received += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < kReceiveSlots) break;  // nothing more waiting
  }
  for (auto& flow : ready) flow->deliverQueued();
  waitForDatagrams();
}

Endpoint LinuxHost::Core::localEndpointOf(msghdr& msg) const {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
      return Endpoint{asio::ip::address_v4(bytes).to_string(), udpLocal.port()};
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      asio::ip::address_v6 address(bytes);
      if (address.is_link_local()) address.scope_id(info.ipi6_ifindex);
      return Endpoint{address.to_string(), udpLocal.port()};
    }
  }
  return local;  // no packet info: the bound address
}

void LinuxHost::Core::receiveDatagram(const udp::endpoint& client, Bytes datagram,
                                      Endpoint localEndpoint,
                                      std::vector<std::shared_ptr<UdpFlowImpl>>& ready) {
  std::shared_ptr<UdpFlowImpl> flow;
  if (auto it = udpFlows.find(client); it != udpFlows.end()) {
    flow = it->second;
  } else {
    if (udpFlows.size() >= std::max<std::size_t>(1, options.maxUdpFlows) && !udpLru.empty()) {
      auto oldest = udpLru.front();
      oldest->end(std::nullopt);
    }
    flow = std::make_shared<UdpFlowImpl>(shared_from_this(), client);
    flow->registered = true;
    udpFlows.emplace(client, flow);
    flow->lruPosition = udpLru.insert(udpLru.end(), flow);
    bool accepted = onNewFlow && onNewFlow(flow);
    if (!accepted) {
      flow->end(std::nullopt);  // its datagram is dropped
      return;
    }
    if (!flow->registered) return;  // closed by the handler already
  }
  touchUdp(*flow);
  flow->enqueue(std::move(datagram), std::move(localEndpoint));
  if (flow->readPending() && std::find(ready.begin(), ready.end(), flow) == ready.end()) {
    ready.push_back(flow);
  }
}

// Fills `control` with the packet information that makes a datagram leave
// from `source` (the address the client sent its query to).
void LinuxHost::Core::setSource(msghdr& msg, SendControl& control,
                                const asio::ip::address& source) const {
  control = SendControl{};
  msg.msg_control = control.bytes;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control.bytes);
  if (udpLocal.address().is_v4()) {
    in_pktinfo info{};
    auto bytes = source.to_v4().to_bytes();
    std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  } else {
    in6_pktinfo info{};
    asio::ip::address_v6 v6 = source.is_v4()
                                  ? asio::ip::make_address_v6(asio::ip::v4_mapped, source.to_v4())
                                  : source.to_v6();
    auto bytes = v6.to_bytes();
    std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
    info.ipi6_ifindex = v6.scope_id();
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  }
}

int LinuxHost::Core::sendDatagrams(const std::vector<Bytes>& datagrams,
                                   const std::vector<asio::ip::address>& sources,
                                   const udp::endpoint& client) {
  if (!udpSocket || !udpSocket->is_open()) return EBADF;
  // Up to kSendBatch datagrams per system call.
  constexpr std::size_t kSendBatch = 64;
  std::array<iovec, kSendBatch> iovs;
  std::array<SendControl, kSendBatch> controls;
  std::array<mmsghdr, kSendBatch> headers;
  int firstError = 0;
  for (std::size_t base = 0; base < datagrams.size();) {
    const std::size_t count = std::min(kSendBatch, datagrams.size() - base);
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes& datagram = datagrams[base + i];
      iovs[i] = iovec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      msghdr& msg = headers[i].msg_hdr;
      msg = msghdr{};
      msg.msg_name = const_cast<sockaddr*>(client.data());
      msg.msg_namelen = static_cast<socklen_t>(client.size());
      msg.msg_iov = &iovs[i];
      msg.msg_iovlen = 1;
      setSource(msg, controls[i], sources[base + i]);
      headers[i].msg_len = 0;
    }
    const int sent = ::sendmmsg(udpSocket->native_handle(), headers.data(),
                                static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // The first datagram of the call failed. A datagram the kernel has no
      // room for is lost, as on a congested network (the client retries);
      // any other error is reported. Either way the rest are still tried.
      if (!isTransientSendError(errno) && firstError == 0) firstError = errno;
      base += 1;
      continue;
    }
    base += static_cast<std::size_t>(sent);
  }
  return firstError;
}

void LinuxHost::Core::forgetUdp(UdpFlowImpl& flow) {
  if (!flow.registered) return;
  flow.registered = false;
  auto keep = *flow.lruPosition;  // the list may hold the last reference
  udpLru.erase(flow.lruPosition);
  udpFlows.erase(flow.client());
}

void LinuxHost::Core::touchUdp(UdpFlowImpl& flow) {
  flow.lastActivity = Clock::now();
  udpLru.splice(udpLru.end(), udpLru, flow.lruPosition);
}

void LinuxHost::Core::acceptNext() {
  acceptor->async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void LinuxHost::Core::onAccept(const error_code& ec, tcp::socket socket) {
  if (shuttingDown || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (!isResourceError(ec)) return acceptNext();  // e.g. the client gave up meanwhile
    // Out of descriptors or memory before the cap was reached (a small
    // RLIMIT_NOFILE): as at the cap, the least recently active connection
    // makes room, so idle clients cannot keep new ones out. Each pass ends
    // one connection, so this cannot spin.
    if (!tcpLru.empty()) {
      auto oldest = tcpLru.front();
      oldest->end();
      return acceptNext();
    }
    // Nothing of ours to give up: the connection stays in the backlog, and
    // accepting again at once would spin. Retry shortly; log once per stall.
    if (!acceptStalled) log.error("tcp accept: " + ec.message());
    acceptStalled = true;
    acceptRetryTimer.expires_after(kAcceptRetryDelay);
    acceptRetryTimer.async_wait([self = shared_from_this()](const error_code& timerError) {
      if (!timerError && !self->shuttingDown) self->acceptNext();
    });
    return;
  }
  acceptStalled = false;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (tcpLru.size() >= tcpCap && !tcpLru.empty()) {
    auto oldest = tcpLru.front();
    oldest->end();
  }
  auto flow = std::make_shared<TcpFlowImpl>(shared_from_this(), std::move(socket));
  flow->registered = true;
  flow->lruPosition = tcpLru.insert(tcpLru.end(), flow);
  if (!(onNewFlow && onNewFlow(flow))) flow->end();
  acceptNext();
}

void LinuxHost::Core::forgetTcp(TcpFlowImpl& flow) {
  if (!flow.registered) return;
  flow.registered = false;
  auto keep = *flow.lruPosition;
  tcpLru.erase(flow.lruPosition);
}

void LinuxHost::Core::touchTcp(TcpFlowImpl& flow) {
  flow.lastActivity = Clock::now();
  tcpLru.splice(tcpLru.end(), tcpLru, flow.lruPosition);
}

void LinuxHost::Core::armSweep() {
  using std::chrono::milliseconds;
  milliseconds interval =
      std::clamp(std::chrono::duration_cast<milliseconds>(options.idleTimeout / 4), milliseconds(1),
                 milliseconds(1000));
  sweepTimer.expires_after(interval);
  sweepTimer.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->shuttingDown) return;
    self->sweep();
    self->armSweep();
  });
}

void LinuxHost::Core::sweep() {
  const auto cutoff = Clock::now() - options.idleTimeout;
  std::vector<std::shared_ptr<UdpFlowImpl>> idleUdp;
  for (const auto& flow : udpLru) {
    if (flow->lastActivity > cutoff) break;
    idleUdp.push_back(flow);
  }
  std::vector<std::shared_ptr<TcpFlowImpl>> idleTcp;
  for (const auto& flow : tcpLru) {
    if (flow->lastActivity > cutoff) break;
    idleTcp.push_back(flow);
  }
  for (auto& flow : idleUdp) flow->end(std::nullopt);
  for (auto& flow : idleTcp) flow->end();
}

std::optional<Endpoint> parseListenAddress(const std::string& text) {
  std::string host;
  std::string port;
  bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec || address.is_v6() != bracketed) return std::nullopt;
  return Endpoint{address.to_string(), static_cast<std::uint16_t>(number)};
}

LinuxHost::LinuxHost(LinuxHostOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {}

LinuxHost::~LinuxHost() { stop(); }

std::shared_ptr<TaskRuntime> LinuxHost::tasks() const { return core_->tasks; }

std::optional<std::string> LinuxHost::bind(const std::string& listenAddress) {
  auto where = parseListenAddress(listenAddress);
  if (!where) {
    return "invalid listen address \"" + listenAddress +
           "\" (expected IPv4:PORT or [IPv6]:PORT with a numeric address)";
  }
  if (core_->udpSocket) return std::string("already bound");
  if (!core_->options.udpListenFds.empty() || !core_->options.tcpListenFds.empty()) {
    return core_->adoptSockets();
  }
  return core_->bindSockets(*where);
}

Endpoint LinuxHost::localEndpoint() const { return core_->local; }

void LinuxHost::serve(FlowHandler onNewFlow) {
  if (!core_->udpSocket || stopped_) return;
  core_->post([core = core_, handler = std::move(onNewFlow)]() mutable {
    if (!core->shuttingDown) core->start(std::move(handler));
  });
}

void LinuxHost::stop() {
  if (stopped_) return;
  stopped_ = true;
  core_->post([core = core_] { core->shutdown(); });
  core_->tasks->close();
  core_->closePosts();
  core_->work.reset();
  if (core_->ioThread.joinable()) core_->ioThread.join();
}

}  // namespace vantelmoor::dnsproxy
