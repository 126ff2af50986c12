// One connection of the control API's HTTP server, on Boost.Beast in the
// manner of Beast's advanced server: the session only does I/O, on the one
// I/O thread; service calls run on the blocking-call pool and post their
// answers back to that thread's executor.
#include "http_session.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>
#include <variant>

#include "http_request.h"
#include "logger.h"

namespace vantelmoor::daemon {
namespace {

// Builds the Date header's value in UTC. The names come from the tables and not from strftime, so
// the process locale cannot change them. For example tm_wday 3, tm_mday 16, tm_mon 11 and tm_year
// 126 give "Wed, 16 Dec 2026" before the time.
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

// The most one direct read asks for, while waiting for a request and while draining.
constexpr std::size_t kReadChunk = 512;
// A body must arrive within this time of its header (408 otherwise).
constexpr std::chrono::seconds kBodyTimeout{10};
// A kept-alive connection that sends no new request for this long is closed.
constexpr std::chrono::seconds kIdleTimeout{120};
// Bounds on the drain after a final answer, in bytes and in total time; whichever is reached first
// closes the socket.
constexpr std::size_t kLingerDiscardLimit = 256 * 1024;
constexpr std::chrono::seconds kLinger{1};

}  // namespace

// The timer shares the socket's executor, so deadline and I/O handlers run on the same thread and
// need no lock.
HttpSession::HttpSession(ServerState& server, StreamSocket socket, std::string peer,
                         WaitingConnections& waiting, std::chrono::steady_clock::time_point since)
    : server_(server),
      socket_(std::move(socket)),
      peer_(std::move(peer)),
      waiting_(waiting),
      since_(since),
      deadline_(socket_.get_executor()),
      buffer_(server.options.headerLimit + 64 * 1024) {}

// Runs once the last handler holding the session is gone. The server's map has only weak pointers,
// so the entry must be erased here.
HttpSession::~HttpSession() {
  server_.sessions.erase(this);
  leaveUnauthenticated();
}

// Separate from the constructor because weak_from_this and shared_from_this work only once a
// shared_ptr owns the session. From here the pending handlers keep it alive.
void HttpSession::start() {
  server_.sessions.emplace(this, weak_from_this());
  unauthenticated_ = waiting_.add(weak_from_this(), since_);
  armDeadline();  // the first request's header time counts from accept
  waitForRequest();
}

// Used at shutdown: a session with a request in progress is passed over and closes after its
// answer.
void HttpSession::closeIfIdle() {
  if (!active_) close();
}

void HttpSession::armDeadline() {
  awaitingHeader_ = true;
  // Cancelling a timer cannot recall a handler that is already queued with success. Each arming or
  // disarming raises the number, so a handler armed with 4 does nothing once the count is 5.
  const unsigned gen = ++deadlineGen_;
  deadline_.expires_after(server_.options.readHeaderTimeout);
  deadline_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
    if (ec || gen != self->deadlineGen_ || !self->awaitingHeader_) return;
    self->close();
  });
}

void HttpSession::disarmDeadline() {
  awaitingHeader_ = false;
  ++deadlineGen_;
  deadline_.cancel();
}

void HttpSession::armIdleDeadline() {
  const unsigned gen = ++deadlineGen_;
  deadline_.expires_after(kIdleTimeout);
  deadline_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
    if (ec || gen != self->deadlineGen_ || self->active_) return;
    self->close();
  });
}

void HttpSession::waitForRequest() {
  // Bytes of a pipelined request may have been read along with the previous one; waiting for the
  // socket could then wait for data that is already here.
  if (buffer_.size() > 0) return beginRequest();
  // Before the first request the header deadline is running since accept and must not be replaced
  // by the longer idle one.
  if (!awaitingHeader_) armIdleDeadline();
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            if (ec) return self->close();
                            self->buffer_.commit(n);
                            self->beginRequest();
                          });
}

void HttpSession::beginRequest() {
  setActive(true);
  if (!awaitingHeader_) armDeadline();  // later requests: from their first byte
  // A Beast parser handles a single message, so each request gets a new one.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      !authorised_ ? std::min(kUnauthenticatedHeaderLimit, server_.options.headerLimit)
                   : server_.options.headerLimit));
  parser_->body_limit(server_.options.bodyLimit);
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](const error_code& ec, std::size_t) { self->onHeader(ec); });
}

void HttpSession::onHeader(const error_code& ec) {
  const bool timedOut = !awaitingHeader_;  // the deadline closed the socket first
  // Must follow the line above, as it clears the flag read there.
  disarmDeadline();
  if (closed_ || timedOut) return close();
  if (ec) return onReadError(ec);
  const auto& req = parser_->get();
  // Kept in members because write needs them after dispatch has destroyed the parser.
  version_ = req.version();
  headOnly_ = req.method() == http::verb::head;
  auto made = makeRequest(req);
  if (auto* refusal = std::get_if<HttpRefusal>(&made)) {
    return answerAndClose(refusal->status, std::move(refusal->text));
  }

  // Decided from the header alone where possible: a wrong path, token or
  // method is answered without reading the body, and the connection is
  // closed after the answer. The header's fields are kept for the
  // request: fields of a chunked trailer never count as header fields.
  request_ = std::move(std::get<Request>(made));
  request_.peer = peer_;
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
  // The token was right: this connection's limits are a client's now.
  authorised_ = true;
  leaveUnauthenticated();
  if (!peer_.empty() && req.method() != http::verb::get && req.method() != http::verb::head) {
    logLine("control: " + request_.method + " " + std::string(req.target()) + " from " + peer_);
  }

  // A client that sent this header may hold its body back until told to go on. HTTP/1.0 has no
  // such interim answer.
  if (!parser_->is_done() && req.version() >= 11 &&
      beast::iequals(req[http::field::expect], "100-continue")) {
    // Static, because the buffer only refers to the text, which must last until the write
    // completes.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                            [self = shared_from_this()](const error_code& ec, std::size_t) {
                              if (ec) return self->close();
                              self->readBody();
                            });
  }
  readBody();
}

void HttpSession::readBody() {
  if (parser_->is_done()) return dispatch();
  // One deadline covers the whole body; it does not restart as pieces arrive.
  const unsigned gen = ++deadlineGen_;
  deadline_.expires_after(kBodyTimeout);
  deadline_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
    if (ec || gen != self->deadlineGen_ || self->closed_) return;
    self->bodyTimedOut_ = true;
    error_code ignored;
    // Cancels rather than closes: the pending read ends with an error, and the socket can still
    // carry the 408.
    self->socket_.cancel(ignored);
  });
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](const error_code& ec, std::size_t) {
                     ++self->deadlineGen_;
                     self->deadline_.cancel();
                     // Tested before ec, since the cancelled read also reports an error and would
                     // otherwise end without an answer.
                     if (self->bodyTimedOut_) {
                       return self->answerAndClose(408, "408 Request Timeout");
                     }
                     if (ec) return self->onReadError(ec);
                     self->dispatch();
                   });
}

void HttpSession::onReadError(const error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return answerAndClose(431, "431 Request Header Fields Too Large");
  }
  if (ec == http::error::body_limit) return answerAndClose(413, "413 Request Entity Too Large");
  // Comparing categories catches the parser's errors as a group. An end of stream or a message cut
  // short means the client left, so those get no answer.
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return answerAndClose(400, "400 Bad Request");
  }
  close();  // the client went away or the connection broke
}

void HttpSession::answerAndClose(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  r.close = true;
  // The header may have failed to parse, leaving these values from an earlier request on the
  // connection.
  version_ = 11;
  keepAlive_ = false;
  headOnly_ = false;
  write(std::move(r));
}

void HttpSession::dispatch() {
  auto& req = parser_->get();
  keepAlive_ = req.keep_alive();
  Request request = std::move(request_);
  request.body = std::move(req.body());
  // req refers into the parser, so keep_alive and the body are taken first. Pipelined bytes stay
  // in buffer_.
  parser_.reset();

  // The second routing, now with the body: it yields an answer, an event stream or a job for the
  // pool.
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
          logError(std::string("handler error: ") + e.what());
          r = Response{};
          r.status = 500;
          r.close = true;
        }
        // Only the I/O thread touches the socket, so the answer goes back there. Moving self also
        // keeps the pool thread from holding the last reference and running the destructor.
        net::post(executor, [self = std::move(self), r = std::move(r)]() mutable {
          self->write(std::move(r));
        });
      });
  if (!queued) {
    logError("handler error: no thread available for the service call");
    Response r;
    r.status = 503;
    r.close = true;
    write(std::move(r));
  }
}

void HttpSession::startEventStream() {
  if (!server_.events || server_.stopping) {
    Response r;
    r.status = 503;
    r.close = true;
    return write(std::move(r));
  }
  disarmDeadline();
  // The socket moves to the hub, so this session must neither close nor write to it. Being
  // inactive, it does not hold up a shutdown.
  closed_ = true;
  setActive(false);
  server_.events->addWatcher(std::move(socket_), version_);
}

void HttpSession::write(Response r) {
  // The session may have closed while its call ran; the answer is then dropped.
  if (closed_) return;
  res_ = {};
  res_.version(version_);
  res_.result(r.status);
  res_.set(http::field::date, httpDate());
  // Inserts rather than sets, so headers that repeat a name are all sent.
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
  // A HEAD answer keeps the Content-Length of the body but sends the header alone.
  if (headOnly_) {
    http::async_write_header(socket_, *serializer_, std::move(done));
  } else {
    http::async_write(socket_, *serializer_, std::move(done));
  }
}

void HttpSession::onWritten(const error_code& ec) {
  // The serializer refers to res_, so it goes first.
  serializer_.reset();
  res_ = {};
  lastActive_ = std::chrono::steady_clock::now();
  if (ec) {
    if (jsonAnswer_) logWarning("failed to write JSON response: " + errorText(ec));
    return close();
  }
  if (!keepAlive_) return linger();
  setActive(false);
  if (server_.stopping) return close();
  // Returns memory after a large request: a capacity of 40 KiB holding 200 bytes is shrunk, one
  // still holding 2 KiB is not.
  if (buffer_.capacity() > 16 * 1024 && buffer_.size() < 1024) buffer_.shrink_to_fit();
  waitForRequest();
}

void HttpSession::linger() {
  setActive(false);
  if (server_.stopping) return close();
  error_code ignored;
  // Closing with unread input can make TCP reset the connection and lose the answer. Ending only
  // the sending side and reading on lets the client receive it first.
  socket_.shutdown(StreamSocket::shutdown_send, ignored);
  deadline_.expires_after(kLinger);
  deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->close();
  });
  drain();
}

void HttpSession::drain() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            self->discarded_ += n;
                            // 512 full reads of 512 bytes reach the limit exactly; the next byte
                            // closes the connection.
                            if (ec || self->discarded_ > kLingerDiscardLimit) {
                              return self->close();
                            }
                            self->drain();
                          });
}

void HttpSession::setActive(bool nowActive) {
  // Reports changes only, so repeated calls, as from linger and then close, keep the server's
  // count balanced.
  if (active_ == nowActive) return;
  active_ = nowActive;
  server_.activeChanged(nowActive);
}

void HttpSession::leaveUnauthenticated() {
  if (!unauthenticated_) return;
  waiting_.remove(*unauthenticated_);
  unauthenticated_.reset();
}

void HttpSession::close() {
  leaveUnauthenticated();
  if (closed_) return;
  closed_ = true;
  awaitingHeader_ = false;
  deadline_.cancel();
  error_code ignored;
  // Ends pending operations with an error; their handlers may call close again, which then returns
  // early.
  socket_.close(ignored);
  setActive(false);
}

}  // namespace vantelmoor::daemon
