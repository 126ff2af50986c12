// The Linux host: its shards (host_shard.h), their task runtime, binding
// and stopping. The flows are udp_socket_flow.h and tcp_socket_flow.h.
#include "linux_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>
#include <variant>

#include "host_shard.h"
#include "udp_ring.h"

namespace vantelmoor::dnsproxy {

namespace asio = boost::asio;
using boost::system::error_code;

FlowError makeHostError(HostError code) {
  const char* text = "";
  switch (code) {
    case HostError::kStopped:
      text = "host stopped";
      break;
    case HostError::kClosed:
      text = "flow direction closed";
      break;
    case HostError::kBusy:
      text = "another operation of this kind is outstanding on the flow";
      break;
    case HostError::kInvalidArgument:
      text = "invalid endpoints for this flow";
      break;
    case HostError::kEnded:
      text = "connection ended (idle or evicted)";
      break;
  }
  return FlowError{kHostErrorDomain, static_cast<std::int64_t>(code), text};
}

unsigned shardCount(unsigned asked) {
  if (asked == 0) asked = std::max(1u, std::thread::hardware_concurrency());
  return std::min(asked, kMaxShards);
}

// Tasks go to the loop of the shard whose thread spawns them, so a flow's
// work stays on its shard; from other threads, to the shards in turn.
// Tasks spawned after close() are dropped.
class ShardTasks final : public TaskRuntime {
 public:
  explicit ShardTasks(std::vector<std::shared_ptr<HostShard>> shards)
      : shards_(std::move(shards)) {}

  void spawn(std::function<void()> task) override {
    if (closed_.load(std::memory_order_acquire)) return;  // dropped, not run
    HostShard* shard = HostShard::current();
    if (shard == nullptr || !owns(shard)) {
      shard = shards_[next_.fetch_add(1, std::memory_order_relaxed) % shards_.size()].get();
    }
    shard->post(std::move(task));
  }

  void close() { closed_.store(true, std::memory_order_release); }

 private:
  bool owns(const HostShard* shard) const {
    return std::any_of(shards_.begin(), shards_.end(),
                       [&](const auto& owned) { return owned.get() == shard; });
  }

  const std::vector<std::shared_ptr<HostShard>> shards_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> next_{0};
};

namespace {

std::size_t share(std::size_t total, std::size_t parts) {
  return std::max<std::size_t>(1, (total + parts - 1) / parts);
}

// Whether the address and port are free for both protocols, checked with
// sockets outside any SO_REUSEPORT group (which a port in use refuses
// whether or not its holder is in such a group). Returns the port (the
// TCP one picked when 0 was asked for), or the error text.
std::variant<std::uint16_t, std::string> probePort(const asio::ip::address& address,
                                                   std::uint16_t port, const std::string& what) {
  asio::io_context io(1);
  error_code ec;
  asio::ip::tcp::acceptor tcpProbe(io);
  asio::ip::tcp::endpoint tcpEndpoint(address, port);
  tcpProbe.open(tcpEndpoint.protocol(), ec);
  if (!ec) tcpProbe.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) tcpProbe.bind(tcpEndpoint, ec);
  if (ec) return what + "tcp: " + ec.message();
  const std::uint16_t chosen = tcpProbe.local_endpoint(ec).port();
  if (ec) return what + "tcp: " + ec.message();
  asio::ip::udp::socket udpProbe(io);
  asio::ip::udp::endpoint udpEndpoint(address, chosen);
  udpProbe.open(udpEndpoint.protocol(), ec);
  if (!ec) udpProbe.bind(udpEndpoint, ec);
  if (ec == asio::error::address_in_use) return std::string();  // try another port
  if (ec) return what + "udp: " + ec.message();
  return chosen;
}

}  // namespace

namespace {

// Whether the shards receive through io_uring: asked for, and the kernel
// lets this process. `path` names the choice for the listening line.
bool chooseRing(UdpIo asked, std::string& path) {
  if (asked == UdpIo::kDefault) {
    const char* named = std::getenv(kUdpIoEnvironment);
    asked = named != nullptr && std::string(named) == "io_uring" ? UdpIo::kIoUring : UdpIo::kEpoll;
  }
  path = "udp on epoll";
  if (asked == UdpIo::kEpoll) return false;
  if (auto why = UdpRing::probe()) {
    path += " (" + *why + ")";
    return false;
  }
  path = "udp on io_uring";
  return true;
}

}  // namespace

LinuxHost::LinuxHost(LinuxHostOptions options) {
  const std::size_t count = shardCount(options.shards);
  std::string path;
  const bool useRing = chooseRing(options.udpIo, path);
  LinuxHostOptions each = options;
  each.shards = static_cast<unsigned>(count);  // each shard takes its share of the host
  each.maxUdpFlows = share(options.maxUdpFlows, count);
  each.maxTcpConnections = share(options.maxTcpConnections, count);
  each.maxQueuedBytes = share(options.maxQueuedBytes, count);
  each.udpListenFds.clear();
  each.tcpListenFds.clear();
  shards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    shards_.push_back(std::make_shared<HostShard>(each, useRing, path));
  // Adopted sockets stay with the options until bind() hands them over.
  passedUdp_ = std::move(options.udpListenFds);
  passedTcp_ = std::move(options.tcpListenFds);
  tasks_ = std::make_shared<ShardTasks>(shards_);
  try {
    for (auto& shard : shards_) shard->startThread();
  } catch (...) {
    stop();
    throw;
  }
}

LinuxHost::~LinuxHost() { stop(); }

std::shared_ptr<TaskRuntime> LinuxHost::tasks() const { return tasks_; }

std::vector<std::shared_ptr<asio::io_context>> LinuxHost::loops() const {
  std::vector<std::shared_ptr<asio::io_context>> loops;
  loops.reserve(shards_.size());
  for (const auto& shard : shards_) loops.push_back(shard->loop());
  return loops;
}

std::optional<std::string> LinuxHost::bind(const std::string& listenAddress) {
  auto where = parseListenAddress(listenAddress);
  if (!where) {
    return "invalid listen address \"" + listenAddress +
           "\" (expected IPv4:PORT or [IPv6]:PORT with a numeric address)";
  }
  if (bound_) return std::string("already bound");
  std::optional<std::string> error;
  if (!passedUdp_.empty() || !passedTcp_.empty()) {
    error = adoptPassed();
  } else {
    error = bindShards(*where);
  }
  if (!error) bound_ = true;
  return error;
}

std::optional<std::string> LinuxHost::adoptPassed() {
  if (passedUdp_.size() != 1 || passedTcp_.size() != 1) {
    return "passed sockets: need one UDP and one TCP socket, got " +
           std::to_string(passedUdp_.size()) + " and " + std::to_string(passedTcp_.size());
  }
  // Every shard waits on the same two sockets: the first shard adopts the
  // descriptors themselves (its sockets close them), the others duplicates.
  const std::vector<int> udp = std::exchange(passedUdp_, {});
  const std::vector<int> tcp = std::exchange(passedTcp_, {});
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    int udpFd = udp[0];
    int tcpFd = tcp[0];
    if (i > 0) {
      udpFd = ::fcntl(udp[0], F_DUPFD_CLOEXEC, 0);
      tcpFd = udpFd < 0 ? -1 : ::fcntl(tcp[0], F_DUPFD_CLOEXEC, 0);
      if (tcpFd < 0) {
        const int err = errno;
        if (udpFd >= 0) ::close(udpFd);
        return "passed sockets: " + systemError(err).localizedDescription;
      }
    }
    if (auto error = shards_[i]->adoptSockets(udpFd, tcpFd)) return error;
  }
  return std::nullopt;
}

std::optional<std::string> LinuxHost::bindShards(const Endpoint& where) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(where.host, ec);
  if (ec) return "invalid listen address " + where.description();
  const std::string what = "cannot listen on " + where.description() + ": ";
  // Several shards form one SO_REUSEPORT group per protocol. Joining a
  // group does not fail for a port that another process of this user holds
  // in such a group, so the port is first checked to be free outside any
  // group. With port 0 the probe also picks the port: the TCP side picks
  // it, and it may be taken for UDP, so a few ports are tried.
  std::uint16_t port = where.port;
  if (port == 0 || shards_.size() > 1) {
    std::optional<std::uint16_t> chosen;
    for (int attempt = 0; attempt < 20 && !chosen; ++attempt) {
      auto probed = probePort(address, where.port, what);
      if (auto* error = std::get_if<std::string>(&probed)) {
        if (!error->empty()) return *error;
        if (where.port != 0)
          return what +
                 "udp: " + asio::error::make_error_code(asio::error::address_in_use).message();
        continue;
      }
      chosen = std::get<std::uint16_t>(probed);
    }
    if (!chosen) return what + "no port free for both udp and tcp";
    port = *chosen;
  }
  for (auto& shard : shards_) {
    if (auto error = shard->bindSockets(address, port, shards_.size() > 1)) return error;
  }
  return std::nullopt;
}

Endpoint LinuxHost::localEndpoint() const { return shards_.front()->localEndpoint(); }

void LinuxHost::serve(FlowHandler onNewFlow, QuickAnswer quickAnswer) {
  if (!bound_ || stopped_) return;
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    shards_[i]->post(
        [shard = shards_[i], handler = onNewFlow, quick = quickAnswer, first = i == 0]() mutable {
          if (!shard->shuttingDown()) shard->start(std::move(handler), std::move(quick), first);
        });
  }
}

void LinuxHost::stop() {
  if (stopped_) return;
  stopped_ = true;
  tasks_->close();
  // Each shard ends its sockets and flows; tasks queued before run first,
  // and operations they start still complete (with HostError::kStopped) as
  // long as they are posted before the shard has drained the barrier.
  std::vector<std::future<void>> drained;
  for (auto& shard : shards_) {
    if (!shard->running()) continue;  // its thread could not be started
    auto barrier = std::make_shared<std::promise<void>>();
    drained.push_back(barrier->get_future());
    shard->post([shard] { shard->shutdown(); });
    shard->post([barrier] { barrier->set_value(); });
  }
  for (auto& done : drained) done.wait();
  for (auto& shard : shards_) shard->closePosts();
  for (auto& shard : shards_) shard->finish();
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

}  // namespace vantelmoor::dnsproxy
