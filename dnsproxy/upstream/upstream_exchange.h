// The pieces shared by the DoH client's connection and its two protocol
// sessions (HTTP/2 and HTTP/1.1): one exchange's state, the fixed request
// target, and the interface a protocol session offers its connection.
//
// Everything here lives on one engine's loop; nothing is locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "doh_resolver.h"
#include "platform.h"

namespace vantelmoor::dnsproxy::upstream {

class Session;
using Clock = std::chrono::steady_clock;

// A DNS message is at most 65,535 bytes long; a body beyond that is no answer.
inline constexpr std::size_t kMaxMessage = 65535;

// Where requests go: fixed for a resolver's life.
struct Target {
  std::string host;       // as in the URL, brackets of an IPv6 literal removed
  std::string port;       // decimal
  std::string authority;  // host[:port] as the Host / :authority header
  std::string path;       // path and query, at least "/"
  bool hostIsAddress = false;
};

// Who ended a connection, and so what becomes of its exchanges.
enum class CloseKind { kByClient, kByPeer, kRetired };

// One query on its way: the request, the completion, and what the server
// answered so far. Owned by the resolver's engine; a session points at it
// while the exchange is on its connection.
struct Exchange {
  Bytes request;
  std::function<void(QueryResult)> done;
  Clock::time_point deadline;  // the whole exchange must end by then

  // Whether the server's close of the connection may be retried: nothing of
  // the response arrived and it was not retried before (a kept-alive
  // connection may close just as a request leaves on it).
  bool mayRetryAfterClose() const { return status == 0 && received == 0 && !retried; }
  // Whether the exchange goes again when its connection ends as `kind`
  // (marked as re-sent if so): a retired connection was dead, so nothing
  // it carried was answered.
  bool resendAfter(CloseKind kind) {
    const bool again = kind == CloseKind::kRetired  ? !retried
                       : kind == CloseKind::kByPeer ? mayRetryAfterClose()
                                                    : false;
    if (again) retried = true;
    return again;
  }

  // Filled by the session.
  unsigned status = 0;        // 0 until a status line or :status arrived
  Bytes body;                 // kept only for status 200
  std::size_t received = 0;   // body bytes seen, kept or not
  bool oversized = false;     // the body passed kMaxMessage; reading stopped
  std::size_t sent = 0;       // request body bytes handed to the session
  std::int32_t streamId = 0;  // HTTP/2 stream, 0 when none
  bool onConnection = false;  // handed to a session, not yet finished
  bool retried = false;       // already sent again once (a server's close or refusal)
  // The engine's upstream index it was last handed to (kNotHanded before).
  static constexpr std::size_t kNotHanded = static_cast<std::size_t>(-1);
  std::size_t upstream = kNotHanded;
  Session* session = nullptr;  // the session it was handed to
  // The session that refused it last (only compared: another connection
  // is preferred for the next attempt).
  const Session* refusedBy = nullptr;
  // A session's list of its exchanges in flight.
  Exchange* prev = nullptr;
  Exchange* next = nullptr;

  void reset() {
    status = 0;
    body.clear();
    received = 0;
    oversized = false;
    sent = 0;
    streamId = 0;
    onConnection = false;
  }

  // Counts body bytes and keeps those of a 200; false once the body is
  // longer than any DNS message (the rest is not wanted).
  bool addBody(const std::uint8_t* data, std::size_t size) {
    received += size;
    if (received > kMaxMessage) {
      oversized = true;
      return false;
    }
    if (status == 200) body.insert(body.end(), data, data + size);
    return true;
  }
};

// How a session reports on its exchanges. Called on the I/O thread, from
// inside Session::receive, Session::produce or Session::close.
class ExchangeSink {
 public:
  virtual ~ExchangeSink() = default;
  // The server answered (status and body in the exchange; an oversized
  // body counts as answered).
  virtual void answered(Exchange& exchange) = 0;
  // The exchange failed on the way; `reason` is the transport error text.
  virtual void failed(Exchange& exchange, const std::string& reason) = 0;
  // The server refused the exchange before processing it (HTTP/2
  // REFUSED_STREAM, or above a GOAWAY's last stream): it may be sent again.
  virtual void refused(Exchange& exchange) = 0;
  // The server refused the exchange's HTTP/2 stream (REFUSED_STREAM, or
  // above a GOAWAY's last stream): not processed, it goes once more if it
  // was not sent again before, else it fails.
  virtual void refusedStream(Exchange& exchange) { refused(exchange); }
};

// One protocol spoken over an established TLS connection. The connection
// feeds it the server's bytes and asks it for bytes to send.
class Session {
 public:
  virtual ~Session() = default;
  // Whether another exchange may start now.
  virtual bool canStart() const = 0;
  // Starts the exchange; its request goes out with the next produce().
  virtual void start(Exchange& exchange) = 0;
  // Gives up an exchange in flight (its deadline passed); the sink hears
  // nothing more about it. False if the connection cannot continue after
  // it (HTTP/1.1 cannot cancel a request without closing).
  virtual bool abandon(Exchange& exchange) = 0;
  // The server's bytes, in order. False when the connection must end;
  // `error` then says why (exchanges still on it are failed by close()).
  virtual bool receive(const std::uint8_t* data, std::size_t size, std::string& error) = 0;
  // Appends what is ready to send to `out` (up to about `limit` bytes).
  virtual void produce(Bytes& out, std::size_t limit) = 0;
  // Exchanges started and not yet finished.
  virtual std::size_t active() const = 0;
  // The session wants the connection closed once nothing is in flight
  // (server said close, GOAWAY, stream ids used up).
  virtual bool finished() const = 0;
  // Sends an HTTP/2 PING (false when the protocol has none); the next
  // produce() carries it.
  virtual bool ping() { return false; }
  // The round trip of the last PING acknowledged since the previous call
  // (measured from its send), or zero when none was.
  virtual Clock::duration takePingRoundTrip() { return {}; }
  // The connection ends: every exchange still on it is reported to the
  // sink. After an error of the whole HTTP/2 connection (receive() false)
  // as if retired. Closed by the server (byPeer): one that saw nothing of its
  // response and was not re-sent before goes again (refused), the rest fail
  // with `reason` (an HTTP/1.1 body delimited by the close completes as
  // answered). Retired by the client as dead: every exchange not re-sent
  // before goes again. Closed by the client otherwise: all fail.
  virtual void close(const std::string& reason, CloseKind kind) = 0;
};

}  // namespace vantelmoor::dnsproxy::upstream
