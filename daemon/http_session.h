// One connection of the control API's HTTP server.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "control_api.h"
#include "server_state.h"

namespace vantelmoor::daemon {

namespace beast = boost::beast;
namespace http = beast::http;

// One connection. Its handlers run on the I/O thread only; a service call's
// answer comes back through net::post to the same executor. The object lives
// as long as an operation or a posted answer refers to it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // peer: the Unix socket peer's credentials for the log; empty on TCP.
  // waiting: its listener's connections without the token, which it joins
  // at start, accepted at since, and leaves once the token was right.
  HttpSession(ServerState& server, StreamSocket socket, std::string peer,
              WaitingConnections& waiting, std::chrono::steady_clock::time_point since);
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
  // Leaves its listener's connections without the token.
  void leaveUnauthenticated();

  ServerState& server_;
  StreamSocket socket_;
  std::string peer_;
  WaitingConnections& waiting_;
  std::chrono::steady_clock::time_point since_;
  std::optional<WaitingConnections::Handle> unauthenticated_;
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
  bool authorised_ = false;  // the token was right: a client's limits
  bool keepAlive_ = false;
  bool headOnly_ = false;
  bool jsonAnswer_ = false;
};

}  // namespace vantelmoor::daemon
