// The loopback HTTP/1.1 server, on Boost.Beast and Asio in the manner of
// Beast's advanced server: connections only do I/O, on one io_context run by
// one thread, so that thread's executor is every connection's (implicit)
// strand and the server's bookkeeping needs no locks. Service calls run on
// the blocking-call pool and post their answers back to that executor.
#include "http_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logger.h"

namespace vantelmoor::daemon {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// blockingPool

struct blockingPool::State {
  mutable std::mutex mu;
  std::condition_variable work;             // jobs queued or stopping
  mutable std::condition_variable changed;  // threads, idle or queue changed
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  std::size_t maxThreads;
  std::chrono::milliseconds idleTimeout;
};

blockingPool::blockingPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleTimeout = idleTimeout;
}

blockingPool::~blockingPool() { shutdown(); }

void blockingPool::shutdown() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->changed.wait(lock, [&] { return state_->threads == 0; });
}

bool blockingPool::post(std::function<void()> job) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.queue.push_back(std::move(job));
  // Every idle thread will take one queued job; start a thread only for a
  // job that no idle thread is left to take.
  if (s.queue.size() > s.idle && s.threads < s.maxThreads) {
    ++s.threads;
    s.changed.notify_all();
    try {
      std::thread(&blockingPool::work, state_).detach();
      return true;
    } catch (const std::system_error&) {
      --s.threads;
      if (s.threads == 0) {  // nobody would ever run it
        s.queue.pop_back();
        return false;
      }
    }
  }
  s.work.notify_one();
  s.changed.notify_all();
  return true;
}

void blockingPool::work(std::shared_ptr<State> state) {
  State& s = *state;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.queue.empty() && !s.stopping) {
      ++s.idle;
      s.changed.notify_all();
      const bool woken =
          s.work.wait_for(lock, s.idleTimeout, [&] { return !s.queue.empty() || s.stopping; });
      --s.idle;
      if (!woken) break;  // idle too long
    }
    if (s.queue.empty()) break;  // stopping and nothing left to run
    std::function<void()> job = std::move(s.queue.front());
    s.queue.pop_front();
    s.changed.notify_all();
    lock.unlock();
    job();
    job = nullptr;  // destroy captured state outside the lock
    lock.lock();
  }
  --s.threads;
  s.changed.notify_all();
}

blockingPool::Stats blockingPool::stats() const {
  std::lock_guard lock(state_->mu);
  return {state_->threads, state_->idle, state_->queue.size()};
}

bool blockingPool::waitUntil(const std::function<bool(const Stats&)>& pred,
                             std::chrono::milliseconds guard) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, guard, [&] {
    return pred(Stats{state_->threads, state_->idle, state_->queue.size()});
  });
}

// ---------------------------------------------------------------------------
// Helpers

std::string listenAddress(std::int64_t port) { return "127.0.0.1:" + std::to_string(port); }

namespace {

// System error texts in the lower-case form our log lines use.
std::string errorText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] + 32);
  }
  return m;
}

std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return buf;
}

// Accept errors that concern one connection, or a shortage that passes.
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

constexpr std::size_t kReadChunk = 512;
// A body must arrive within this time of its header (408 otherwise).
constexpr std::chrono::seconds kBodyTimeout{10};
// A kept-alive connection that sends no new request for this long is closed.
constexpr std::chrono::seconds kIdleTimeout{120};

// True when the request's Transfer-Encoding, if any, is exactly "chunked"
// (the one coding this server decodes).
bool transferCodingIsSupported(const http::request<http::string_body>& req) {
  std::size_t fields = 0;
  for (const auto& field : req) {
    if (field.name() != http::field::transfer_encoding) continue;
    if (++fields > 1) return false;
    std::string_view value = field.value();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!beast::iequals(value, "chunked")) return false;
  }
  return true;
}
constexpr std::size_t kLingerDiscardLimit = 256 * 1024;
constexpr std::chrono::seconds kLinger{1};

}  // namespace

// ---------------------------------------------------------------------------
// The server's state, touched only on the I/O thread.

class session;

struct daemonServer::impl {
  impl(const daemonHandler& h, serverOptions o)
      : handler(h), options(o), pool(o.maxBlockingCalls, o.poolIdle) {}

  void accept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void beginShutdown();
  void activeChanged(bool nowActive);
  void finish(outcome o);
  // Closes the least recently active connection that is not inside a
  // request; false when there is none.
  bool evictIdle();

  const daemonHandler& handler;
  const serverOptions options;
  // Declared before the io_context: connections still referenced by its
  // handlers unregister themselves when it is destroyed.
  std::unordered_map<session*, std::weak_ptr<session>> sessions;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::signal_set signals{ioc};
  net::steady_timer graceTimer{ioc};
  net::steady_timer acceptRetry{ioc};
  std::chrono::milliseconds acceptBackoff{0};
  blockingPool pool;
  // Destroyed before the pool and the io_context it uses.
  std::unique_ptr<statusEvents> events;
  std::size_t active = 0;  // connections inside a request
  bool stopping = false;
  bool finished = false;
  outcome result = outcome::kShutdown;
  std::string error;
};

// One connection. Its handlers run on the I/O thread only; a service call's
// answer comes back through net::post to the same executor. The object lives
// as long as an operation or a posted answer refers to it.
class session : public std::enable_shared_from_this<session> {
 public:
  session(daemonServer::impl& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        buffer_(server.options.headerLimit + 64 * 1024) {}

  ~session() { server_.sessions.erase(this); }

  void start() {
    server_.sessions.emplace(this, weak_from_this());
    armDeadline();  // the first request's header time counts from accept
    waitForRequest();
  }

  // Closes the connection unless it is inside a request (shutdown).
  void closeIfIdle() {
    if (!active_) close();
  }

  bool idle() const { return !active_ && !closed_; }
  std::chrono::steady_clock::time_point lastActive() const { return lastActive_; }
  void evict() { close(); }

 private:
  // The header deadline: closes the connection unless the header block has
  // arrived by then. The generation tells a stale expiry from a live one.
  void armDeadline() {
    awaitingHeader_ = true;
    const unsigned gen = ++deadlineGen_;
    deadline_.expires_after(server_.options.readHeaderTimeout);
    deadline_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->deadlineGen_ || !self->awaitingHeader_) return;
      self->close();
    });
  }

  void disarmDeadline() {
    awaitingHeader_ = false;
    ++deadlineGen_;
    deadline_.cancel();
  }

  // The idle deadline between requests: closes a kept-alive connection
  // that sends no new request in time.
  void armIdleDeadline() {
    const unsigned gen = ++deadlineGen_;
    deadline_.expires_after(kIdleTimeout);
    deadline_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->deadlineGen_ || self->active_) return;
      self->close();
    });
  }

  // Waits for the first byte of the next request, at most kIdleTimeout
  // after the previous answer; bytes already buffered (pipelining) count.
  void waitForRequest() {
    if (buffer_.size() > 0) return beginRequest();
    if (!awaitingHeader_) armIdleDeadline();
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->beginRequest();
                            });
  }

  void beginRequest() {
    setActive(true);
    if (!awaitingHeader_) armDeadline();  // later requests: from their first byte
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.headerLimit));
    parser_->body_limit(server_.options.bodyLimit);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    const bool timedOut = !awaitingHeader_;  // the deadline closed the socket first
    disarmDeadline();
    if (closed_ || timedOut) return close();
    if (ec) return onReadError(ec);
    const auto& req = parser_->get();
    version_ = req.version();
    headOnly_ = req.method() == http::verb::head;
    const auto hosts = req.count(http::field::host);
    if (version_ >= 11 && hosts == 0) {
      return answerAndClose(400, "400 Bad Request: missing required Host header");
    }
    if (hosts > 1) return answerAndClose(400, "400 Bad Request: too many Host headers");
    if (!transferCodingIsSupported(req)) {
      return answerAndClose(501, "501 Not Implemented: unsupported transfer coding");
    }

    // Decided from the header alone where possible: a wrong path, token or
    // method is answered without reading the body, and the connection is
    // closed after the answer. The header's fields are kept for the
    // request: fields of a chunked trailer never count as header fields.
    request_ = Request{};
    request_.method = std::string(req.method_string());
    request_.target = std::string(req.target());
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      request_.authorization = std::string(it->value());
    }
    request_.headerOnly = true;
    Decision early = server_.handler.route(request_);
    request_.headerOnly = false;
    if (!early.proceed) {
      keepAlive_ = false;
      Response r = early.immediate ? std::move(*early.immediate) : Response{};
      if (!early.immediate) r.status = 500;
      r.close = true;
      return write(std::move(r));
    }

    if (!parser_->is_done() && req.version() >= 11 &&
        beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](const error_code& ec, std::size_t) {
                                if (ec) return self->close();
                                self->readBody();
                              });
    }
    readBody();
  }

  // Reads the body, which must arrive within kBodyTimeout (408 and close
  // otherwise: the timer cancels the read).
  void readBody() {
    if (parser_->is_done()) return dispatch();
    const unsigned gen = ++deadlineGen_;
    deadline_.expires_after(kBodyTimeout);
    deadline_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->deadlineGen_ || self->closed_) return;
      self->bodyTimedOut_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       ++self->deadlineGen_;
                       self->deadline_.cancel();
                       if (self->bodyTimedOut_) {
                         return self->answerAndClose(408, "408 Request Timeout");
                       }
                       if (ec) return self->onReadError(ec);
                       self->dispatch();
                     });
  }

  void onReadError(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return answerAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return answerAndClose(413, "413 Request Entity Too Large");
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return answerAndClose(400, "400 Bad Request");
    }
    close();  // the client went away or the connection broke
  }

  void answerAndClose(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.setHeader("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    r.close = true;
    version_ = 11;
    keepAlive_ = false;
    headOnly_ = false;
    write(std::move(r));
  }

  void dispatch() {
    auto& req = parser_->get();
    keepAlive_ = req.keep_alive();
    Request request = std::move(request_);
    request.body = std::move(req.body());
    parser_.reset();

    Decision d = server_.handler.route(std::move(request));
    if (d.immediate) return write(std::move(*d.immediate));
    if (d.eventStream) return startEventStream();

    auto executor = socket_.get_executor();
    const bool queued =
        server_.pool.post([self = shared_from_this(), executor, job = std::move(d.job)]() mutable {
          Response r;
          try {
            r = job();
          } catch (const std::exception& e) {
            logLine(std::string("handler error: ") + e.what());
            r = Response{};
            r.status = 500;
            r.close = true;
          }
          net::post(executor, [self = std::move(self), r = std::move(r)]() mutable {
            self->write(std::move(r));
          });
        });
    if (!queued) {
      logLine("handler error: no thread available for the service call");
      Response r;
      r.status = 503;
      r.close = true;
      write(std::move(r));
    }
  }

  // Hands the connection to the status event hub, which answers from now
  // on; this session ends here.
  void startEventStream() {
    if (!server_.events || server_.stopping) {
      Response r;
      r.status = 503;
      r.close = true;
      return write(std::move(r));
    }
    disarmDeadline();
    closed_ = true;
    setActive(false);
    server_.events->addWatcher(std::move(socket_), version_);
  }

  void write(Response r) {
    if (closed_) return;
    res_ = {};
    res_.version(version_);
    res_.result(r.status);
    res_.set(http::field::date, httpDate());
    for (auto& [name, value] : r.headers) res_.insert(name, value);
    res_.body() = std::move(r.body);
    res_.prepare_payload();
    keepAlive_ = keepAlive_ && !r.close && !server_.stopping;
    res_.keep_alive(keepAlive_);
    jsonAnswer_ = r.json;
    serializer_.emplace(res_);
    auto done = [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->onWritten(ec);
    };
    if (headOnly_) {
      http::async_write_header(socket_, *serializer_, std::move(done));
    } else {
      http::async_write(socket_, *serializer_, std::move(done));
    }
  }

  void onWritten(const error_code& ec) {
    serializer_.reset();
    res_ = {};
    lastActive_ = std::chrono::steady_clock::now();
    if (ec) {
      if (jsonAnswer_) logLine("failed to write JSON response: " + errorText(ec));
      return close();
    }
    if (!keepAlive_) return linger();
    setActive(false);
    if (server_.stopping) return close();
    if (buffer_.capacity() > 16 * 1024 && buffer_.size() < 1024) buffer_.shrink_to_fit();
    waitForRequest();
  }

  // After the last answer: end our side and drain what the client still
  // sends for a moment, so that unread input does not reset the connection
  // before the client has read the answer.
  void linger() {
    setActive(false);
    if (server_.stopping) return close();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_.expires_after(kLinger);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->close();
    });
    drain();
  }

  void drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->discarded_ += n;
                              if (ec || self->discarded_ > kLingerDiscardLimit) {
                                return self->close();
                              }
                              self->drain();
                            });
  }

  void setActive(bool nowActive) {
    if (active_ == nowActive) return;
    active_ = nowActive;
    server_.activeChanged(nowActive);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    awaitingHeader_ = false;
    deadline_.cancel();
    error_code ignored;
    socket_.close(ignored);
    setActive(false);
  }

  daemonServer::impl& server_;
  tcp::socket socket_;
  net::steady_timer deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  Request request_;  // the request being read: its header's fields
  std::chrono::steady_clock::time_point lastActive_ = std::chrono::steady_clock::now();
  std::size_t discarded_ = 0;
  unsigned deadlineGen_ = 0;
  bool bodyTimedOut_ = false;
  unsigned version_ = 11;
  bool awaitingHeader_ = false;
  bool active_ = false;  // inside a request: from its first byte until answered
  bool closed_ = false;
  bool keepAlive_ = false;
  bool headOnly_ = false;
  bool jsonAnswer_ = false;
};

void daemonServer::impl::accept() {
  acceptor.async_accept(
      ioc, [this](const error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void daemonServer::impl::onAccept(const error_code& ec, tcp::socket socket) {
  if (stopping) return;
  if (ec) {
    bool backoff = false;
    if (!transientAcceptError(ec, backoff)) {
      error = "accept tcp " + listenAddress(options.port) + ": " + errorText(ec);
      result = outcome::kFailed;
      finished = true;
      ioc.stop();
      return;
    }
    if (!backoff) return accept();
    // Out of descriptors: an idle connection makes room for the new one.
    if ((ec.value() == EMFILE || ec.value() == ENFILE) && evictIdle()) return accept();
    acceptBackoff = acceptBackoff.count() == 0
                        ? std::chrono::milliseconds(5)
                        : std::min(acceptBackoff * 2, std::chrono::milliseconds(1000));
    logLine("accept error: " + errorText(ec) + "; retrying in " +
            std::to_string(acceptBackoff.count()) + "ms");
    acceptRetry.expires_after(acceptBackoff);
    acceptRetry.async_wait([this](const error_code& e) {
      if (!e && !stopping) accept();
    });
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  // Helper processes must not inherit client connections.
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  // Connections stay below the descriptor limit, with room left for the
  // helper's pipes and the stored file: beyond that an idle one makes room.
  if (sessions.size() >= connectionCap()) evictIdle();
  std::make_shared<session>(*this, std::move(socket))->start();
  accept();
}

bool daemonServer::impl::evictIdle() {
  std::shared_ptr<session> oldest;
  for (auto& [ptr, weak] : sessions) {
    auto s = weak.lock();
    if (!s || !s->idle()) continue;
    if (!oldest || s->lastActive() < oldest->lastActive()) oldest = std::move(s);
  }
  if (!oldest) return false;
  oldest->evict();
  return true;
}

void daemonServer::impl::beginShutdown() {
  if (stopping) return;
  stopping = true;
  if (options.onShutdown) options.onShutdown();
  if (events) events->shutdown();
  error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  std::vector<std::shared_ptr<session>> all;
  for (auto& [ptr, weak] : sessions) {
    if (auto s = weak.lock()) all.push_back(std::move(s));
  }
  for (auto& s : all) s->closeIfIdle();
  if (active == 0) return finish(outcome::kShutdown);
  graceTimer.expires_after(options.shutdownGrace);
  graceTimer.async_wait([this](const error_code& ec) {
    if (ec || finished) return;
    logLine("daemon shutdown error: context deadline exceeded");
    finish(outcome::kDeadlineExceeded);
    ioc.stop();  // calls still running keep their threads; nothing waits for them
  });
}

void daemonServer::impl::activeChanged(bool nowActive) {
  if (nowActive) {
    ++active;
    return;
  }
  --active;
  if (stopping && active == 0) finish(outcome::kShutdown);
}

void daemonServer::impl::finish(outcome o) {
  if (finished) return;
  finished = true;
  result = o;
  graceTimer.cancel();
  signals.cancel();
}

// ---------------------------------------------------------------------------
// daemonServer

daemonServer::daemonServer(const daemonHandler& handler, serverOptions options)
    : impl_(std::make_unique<impl>(handler, options)) {}

daemonServer::~daemonServer() = default;

void daemonServer::watchSignals() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->signals.async_wait([this](const error_code& ec, int) {
    if (!ec) impl_->beginShutdown();
  });
}

std::function<void(const wireGuardStatus&, std::uint64_t)> daemonServer::enableStatusEvents(
    statusEvents::source src, statusEventsOptions options) {
  blockingPool& pool = impl_->pool;
  impl_->events = std::make_unique<statusEvents>(
      impl_->ioc.get_executor(), std::move(src),
      [&pool](std::function<void()> job) { return pool.post(std::move(job)); }, options);
  return impl_->events->publisher();
}

std::optional<std::string> daemonServer::listen() {
  const std::int64_t port = impl_->options.port;
  if (port < 0 || port > 65535) {
    return "listen tcp: address " + std::to_string(port) + ": invalid port";
  }
  const std::string prefix = "listen tcp " + listenAddress(port) + ": ";
  auto& acceptor = impl_->acceptor;
  error_code ec;
  if (acceptor.open(tcp::v4(), ec); ec) return prefix + "socket: " + errorText(ec);
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) {
    return prefix + "setsockopt: " + errorText(ec);
  }
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  if (acceptor.bind(endpoint, ec); ec) return prefix + "bind: " + errorText(ec);
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return prefix + "listen: " + errorText(ec);
  }
  return std::nullopt;
}

daemonServer::outcome daemonServer::run() {
  impl_->accept();
  impl_->ioc.run();
  return impl_->result;
}

const std::string& daemonServer::error() const { return impl_->error; }

void daemonServer::quiesce() {
  impl_->pool.shutdown();  // idle threads end; no call is running any more
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace vantelmoor::daemon
