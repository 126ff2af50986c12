// The control API's HTTP server: the listening socket, accepting, signals
// and the graceful shutdown. Connections only do I/O, on one io_context run
// by one thread, so that thread's executor is every connection's (implicit)
// strand and the server's bookkeeping needs no locks.
#include "http_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "http_session.h"
#include "logger.h"
#include "server_state.h"
#include "unix_listener.h"

namespace vantelmoor::daemon {
namespace {

// Descriptors kept free of connections: the process's own (standard
// streams, listener, event loop, signal pipe) and room for the helper's
// pipes, the stored configuration and its temporary file.
constexpr rlim_t kReservedDescriptors = 32;

// How many connections may be open at once: the soft descriptor limit (read
// each time, it may change) less the reserve.
std::size_t connectionCap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const rlim_t reserve = std::min(kReservedDescriptors, limit.rlim_cur / 2);
  return static_cast<std::size_t>(limit.rlim_cur - reserve);
}

// Accept errors that concern one connection, or a shortage that passes.
bool transientAcceptError(const error_code& ec, bool& backoff) {
  backoff = false;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      backoff = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string listenAddress(std::int64_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string errorText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] + 32);
  }
  return m;
}

void ServerState::accept(bool local) {
  (local ? unixAcceptor : acceptor)
      .async_accept(ioc, [this, local](const error_code& ec, StreamSocket socket) {
        onAccept(local, ec, std::move(socket));
      });
}

void ServerState::onAccept(bool local, const error_code& ec, StreamSocket socket) {
  if (stopping) return;
  auto accept = [this, local] { this->accept(local); };
  if (ec) {
    bool backoff = false;
    if (!transientAcceptError(ec, backoff)) {
      error = (local ? "accept unix " + options.controlSocket
                     : "accept tcp " + listenAddress(options.port)) +
              ": " + errorText(ec);
      result = HttpServer::Outcome::kFailed;
      finished = true;
      ioc.stop();
      return;
    }
    if (!backoff) return accept();
    // Out of descriptors: an idle connection or a watcher makes room.
    if ((ec.value() == EMFILE || ec.value() == ENFILE) && makeRoom()) return accept();
    acceptBackoff = acceptBackoff.count() == 0
                        ? std::chrono::milliseconds(5)
                        : std::min(acceptBackoff * 2, std::chrono::milliseconds(1000));
    logWarning("accept error: " + errorText(ec) + "; retrying in " +
               std::to_string(acceptBackoff.count()) + "ms");
    auto& retry = local ? unixAcceptRetry : acceptRetry;
    retry.expires_after(acceptBackoff);
    retry.async_wait([accept, this](const error_code& e) {
      if (!e && !stopping) accept();
    });
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  // Helper processes must not inherit client connections.
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  // Connections and watchers stay below the descriptor limit, with room
  // left for the helper's pipes and the stored file: beyond that an idle
  // connection, else the least recently active watcher, makes room.
  if (openConnections() >= connectionCap()) makeRoom();
  std::string peer = local ? peerCredentials(socket.native_handle()) : std::string();
  // Connections without the token hold at most their header each, and
  // there are at most so many of them on each listener (unauthenticated_pool.h).
  WaitingConnections& waiting = local ? localWaiting : tcpWaiting;
  std::make_shared<HttpSession>(*this, std::move(socket), std::move(peer), waiting,
                                std::chrono::steady_clock::now())
      ->start();
  reportPushedOut(local);
  accept();
}

void ServerState::reportPushedOut(bool local) {
  const WaitingConnections& waiting = local ? localWaiting : tcpWaiting;
  PushedOutReport& report = local ? localReport : tcpReport;
  if (waiting.pushedOut() == report.reported) return;
  const auto now = std::chrono::steady_clock::now();
  if (report.at != std::chrono::steady_clock::time_point{} &&
      now - report.at < std::chrono::minutes(1)) {
    return;
  }
  const std::uint64_t closed = waiting.pushedOut() - report.reported;
  logWarning(std::string(local ? "control socket" : "tcp") + ": more than " +
             std::to_string(kMaxUnauthenticated) +
             " connections without the token within a second; closed " + std::to_string(closed) +
             " of those beyond them before their header came");
  report = {waiting.pushedOut(), now};
}

std::size_t ServerState::openConnections() const {
  return sessions.size() + (events ? events->watchers() : 0);
}

bool ServerState::makeRoom() {
  return evictIdle() || (events && events->closeLeastRecentlyActive());
}

bool ServerState::evictIdle() {
  std::shared_ptr<HttpSession> oldest;
  for (auto& [ptr, weak] : sessions) {
    auto s = weak.lock();
    if (!s || !s->idle()) continue;
    if (!oldest || s->lastActive() < oldest->lastActive()) oldest = std::move(s);
  }
  if (!oldest) return false;
  oldest->evict();
  return true;
}

void ServerState::beginShutdown() {
  if (stopping) return;
  stopping = true;
  if (options.onShutdown) options.onShutdown();
  if (events) events->shutdown();
  error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  if (unixAcceptor.is_open()) {
    unixAcceptor.close(ignored);
    removeUnixSocket(unixSocketFile);
  }
  unixAcceptRetry.cancel();
  std::vector<std::shared_ptr<HttpSession>> all;
  for (auto& [ptr, weak] : sessions) {
    if (auto s = weak.lock()) all.push_back(std::move(s));
  }
  for (auto& s : all) s->closeIfIdle();
  if (active == 0) return finish(HttpServer::Outcome::kShutdown);
  graceTimer.expires_after(options.shutdownGrace);
  graceTimer.async_wait([this](const error_code& ec) {
    if (ec || finished) return;
    logError("daemon shutdown error: context deadline exceeded");
    finish(HttpServer::Outcome::kDeadlineExceeded);
    ioc.stop();  // calls still running keep their threads; nothing waits for them
  });
}

void ServerState::activeChanged(bool nowActive) {
  if (nowActive) {
    ++active;
    return;
  }
  --active;
  if (stopping && active == 0) finish(HttpServer::Outcome::kShutdown);
}

void ServerState::finish(ServerOutcome o) {
  if (finished) return;
  finished = true;
  result = o;
  graceTimer.cancel();
  signals.cancel();
}

HttpServer::HttpServer(const ControlApi& handler, ServerOptions options)
    : impl_(std::make_unique<ServerState>(handler, options)) {}

HttpServer::~HttpServer() = default;

void HttpServer::watchSignals() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->signals.async_wait([this](const error_code& ec, int) {
    if (!ec) impl_->beginShutdown();
  });
}

std::function<void(const WireGuardStatus&, std::uint64_t)> HttpServer::enableStatusEvents(
    StatusEvents::Source src, StatusEventsOptions options) {
  BlockingPool& pool = impl_->pool;
  impl_->events = std::make_unique<StatusEvents>(
      impl_->ioc.get_executor(), std::move(src),
      [&pool](std::function<void()> job) { return pool.post(std::move(job)); }, options);
  return impl_->events->publisher();
}

boost::asio::any_io_executor HttpServer::executor() { return impl_->ioc.get_executor(); }

bool HttpServer::runBlocking(std::function<void()> job) { return impl_->pool.post(std::move(job)); }

std::optional<std::string> HttpServer::listen() {
  const std::int64_t port = impl_->options.port;
  if (port < 0 || port > 65535) {
    return "listen tcp: address " + std::to_string(port) + ": invalid port";
  }
  const std::string prefix = "listen tcp " + listenAddress(port) + ": ";
  auto& acceptor = impl_->acceptor;
  error_code ec;
  const Tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  if (acceptor.open(Stream::endpoint(endpoint).protocol(), ec); ec) {
    return prefix + "socket: " + errorText(ec);
  }
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) {
    return prefix + "setsockopt: " + errorText(ec);
  }
  if (acceptor.bind(Stream::endpoint(endpoint), ec); ec) return prefix + "bind: " + errorText(ec);
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return prefix + "listen: " + errorText(ec);
  }
  if (!impl_->options.controlSocket.empty()) {
    return listenUnix(impl_->unixAcceptor, impl_->options.controlSocket, impl_->unixSocketFile);
  }
  return std::nullopt;
}

HttpServer::Outcome HttpServer::run() {
  impl_->accept(false);
  if (impl_->unixAcceptor.is_open()) impl_->accept(true);
  impl_->ioc.run();
  return impl_->result;
}

const std::string& HttpServer::error() const { return impl_->error; }

void HttpServer::quiesce() {
  impl_->pool.shutdown();  // idle threads end; no call is running any more
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace vantelmoor::daemon
