// The server's state and one connection of the HTTP server.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "blocking_pool.h"
#include "control_api.h"
#include "http_server.h"
#include "status_events.h"
#include "unix_listener.h"

namespace vantelmoor::daemon {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = net::ip::tcp;
using Stream = net::generic::stream_protocol;
using boost::system::error_code;

// Header bytes a connection may send before it has shown the token: the
// token is in the header, and a client that needs more is not ours.
inline constexpr std::size_t kUnauthenticatedHeaderLimit = 16 * 1024;
// Connections that have not shown the token yet, at most; beyond this the
// oldest of them is closed for each new one.
inline constexpr std::size_t kMaxUnauthenticated = 256;

class HttpSession;

// The server's state, touched only on the I/O thread.
struct ServerState {
  ServerState(const ControlApi& h, ServerOptions o)
      : handler(h), options(o), pool(o.maxBlockingCalls, o.poolIdle) {}

  // Accepts on the TCP listener, or on the Unix one (local true).
  void accept(bool local);
  void onAccept(bool local, const error_code& ec, StreamSocket socket);
  void beginShutdown();
  void activeChanged(bool nowActive);
  void finish(HttpServer::Outcome o);
  // Closes the least recently active connection that is not inside a
  // request; false when there is none.
  bool evictIdle();
  // Makes room for one more connection: an idle connection goes, else the
  // least recently active event-stream watcher. False when neither exists.
  bool makeRoom();
  // Connections and event-stream watchers: each holds a descriptor.
  std::size_t openConnections() const;

  const ControlApi& handler;
  const ServerOptions options;
  // Declared before the io_context: connections still referenced by its
  // handlers unregister themselves when it is destroyed.
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> sessions;
  // Connections that have not shown the token yet, oldest first.
  std::list<std::weak_ptr<HttpSession>> unauthenticated;
  net::io_context ioc{1};
  StreamAcceptor acceptor{ioc};
  StreamAcceptor unixAcceptor{ioc};  // open with --control-socket
  net::signal_set signals{ioc};
  net::steady_timer graceTimer{ioc};
  net::steady_timer acceptRetry{ioc};
  net::steady_timer unixAcceptRetry{ioc};
  std::chrono::milliseconds acceptBackoff{0};
  BlockingPool pool;
  // Destroyed before the pool and the io_context it uses.
  std::unique_ptr<StatusEvents> events;
  std::size_t active = 0;  // connections inside a request
  bool stopping = false;
  bool finished = false;
  HttpServer::Outcome result = HttpServer::Outcome::kShutdown;
  std::string error;
};

// One connection. Its handlers run on the I/O thread only; a service call's
// answer comes back through net::post to the same executor. The object lives
// as long as an operation or a posted answer refers to it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // peer: the Unix socket peer's credentials for the log; empty on TCP.
  HttpSession(ServerState& server, StreamSocket socket, std::string peer);
  ~HttpSession();

  // Registers with the server and waits for the first request.
  void start();
  // Closes the connection unless it is inside a request (shutdown).
  void closeIfIdle();

  bool idle() const { return !active_ && !closed_; }
  std::chrono::steady_clock::time_point lastActive() const { return lastActive_; }
  void evict() { close(); }

 private:
  // The header deadline: closes the connection unless the header block has
  // arrived by then. The generation tells a stale expiry from a live one.
  void armDeadline();
  void disarmDeadline();

  // The idle deadline between requests: closes a kept-alive connection
  // that sends no new request in time.
  void armIdleDeadline();

  // Waits for the first byte of the next request, at most kIdleTimeout
  // after the previous answer; bytes already buffered (pipelining) count.
  void waitForRequest();
  void beginRequest();
  void onHeader(const error_code& ec);
  // Reads the body, which must arrive within kBodyTimeout (408 and close
  // otherwise: the timer cancels the read).
  void readBody();
  void onReadError(const error_code& ec);
  void answerAndClose(unsigned status, std::string text);
  void dispatch();
  // Hands the connection to the status event hub, which answers from now
  // on; this session ends here.
  void startEventStream();
  void write(Response r);
  void onWritten(const error_code& ec);

  // After the last answer: end our side and drain what the client still
  // sends for a moment, so that unread input does not reset the connection
  // before the client has read the answer.
  void linger();
  void drain();
  void setActive(bool nowActive);
  void close();
  // Leaves the server's list of connections without the token.
  void leaveUnauthenticated();

  ServerState& server_;
  StreamSocket socket_;
  std::string peer_;
  std::optional<std::list<std::weak_ptr<HttpSession>>::iterator> unauthenticated_;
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

// System error texts in the lower-case form our log lines use.
std::string errorText(const error_code& ec);

}  // namespace vantelmoor::daemon
