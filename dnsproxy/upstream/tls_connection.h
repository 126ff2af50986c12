// One TLS connection to the DoH server: TCP connect, handshake with ALPN
// (h2, then http/1.1), and the I/O passes that move bytes between the
// socket and the protocol session (HTTP/2 or HTTP/1.1) chosen by ALPN.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_addresses.h"
#include "upstream_clock.h"
#include "upstream_exchange.h"

namespace vantelmoor::dnsproxy::upstream {

class TlsConnection;

// TLS session resumption: the newest session the server handed out (a TLS
// 1.3 ticket or a 1.2 session), offered by the next handshake. One per
// SSL_CTX, used on its I/O thread only.
class SessionCache {
 public:
  // Makes ctx's client handshakes store their sessions here and offer the
  // newest; the cache must outlive ctx.
  void attach(SSL_CTX* ctx);
  // The session to offer, or null. Owned by the cache.
  SSL_SESSION* newest() const { return newest_.get(); }

 private:
  static int onNewSession(SSL* ssl, SSL_SESSION* session);
  struct Deleter {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  };
  std::unique_ptr<SSL_SESSION, Deleter> newest_;
};

// What a connection tells its owner. Called on the I/O thread, from the
// connection's completion handlers, and from inside some of the owner's
// own calls: closed() from close(), retire(), flush() and
// checkTimeouts(), pass() from checkTimeouts(); never from open() or
// start(). The owner must expect either.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  // The connection is ready for exchanges, or has just read and handed the
  // server's bytes to its session: the owner starts waiting exchanges and
  // calls flush() on its connections.
  virtual void pass(TlsConnection& connection) = 0;
  // The connection ended; `everReady` is false when it failed before the
  // handshake completed (`reason` says why). Called once; every exchange
  // that was on it has been reported to the sink already.
  virtual void closed(TlsConnection& connection, const std::string& reason, bool everReady) = 0;
};

// TLS is driven by hand on the non-blocking socket (SSL_set_fd) with
// readiness waits from Asio, instead of asio::ssl::stream: that lets one
// pass read everything OpenSSL and the socket hold (read-ahead on, SSL_read
// until it would block) and write every frame produced in the pass with one
// SSL_write, i.e. one TLS record and one write system call.
//
// Owned through shared_ptr: the pending waits keep it alive until they
// complete after close().
class TlsConnection : public std::enable_shared_from_this<TlsConnection> {
 public:
  enum class State { kConnecting, kOpen, kClosed };

  // ctx, target, sink, events and health must outlive the connection;
  // `timeout` is the limit for the name look-up plus connecting plus
  // handshaking and for a silence while exchanges are in flight; `health`
  // says when the connection is probed and retired as dead; `addresses`
  // finds the target's host (unless it is an IP address); `now` is the
  // time its deadlines and silences are measured in (upstream_clock.h).
  TlsConnection(boost::asio::io_context& ioc, SSL_CTX* ctx, const Target& target,
                ExchangeSink& sink, ConnectionEvents& events, Clock::duration timeout,
                std::string timeoutText, const ConnectionHealth& health,
                std::shared_ptr<HostAddresses> addresses, Now now = steadyNow());
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Finds the host's addresses (HostAddresses) and connects to them as
  // Happy Eyeballs v2 does (happy_eyeballs.h): IPv6 and IPv4 alternating,
  // the next attempt kConnectionAttemptDelay after the previous one started
  // or at once when it failed, each attempt connecting and handshaking on
  // its own; the first handshake to complete wins, the others are closed,
  // and its address is tried first by the next connection to the host.
  // Ends with events.pass() when ready, or events.closed() once every
  // attempt failed (the last failure's text) or the time-out passed
  // ("cannot resolve HOST: ..." when the name has no address).
  void open();

  State state() const { return state_; }
  // The protocol session, once open (null before).
  Session* session() const { return session_.get(); }
  bool http2() const { return http2_; }
  // Whether this connection takes no more exchanges, ever.
  bool spent() const { return state_ == State::kClosed || (session_ && session_->finished()); }

  // Starts an exchange on the open connection (the request leaves with the
  // next flush()).
  void start(Exchange& exchange);
  // Writes what the session has to send: one SSL_write per pass; after a
  // partial write the same bytes are offered again once the socket is
  // writable. Closes a session that is finished and idle.
  void flush();
  // Ends the connection: its exchanges fail with `reason`, or go again as
  // CloseKind says (Session::close).
  void close(const std::string& reason, CloseKind kind = CloseKind::kByClient);
  // Closes the connection when connecting or a silence while exchanges are
  // in flight took longer than the time-out; sends a PING after a silence
  // (HTTP/2) and retires the connection when it stays unanswered, or when
  // the kernel shows an HTTP/1.1 request's bytes unacknowledged
  // (ConnectionHealth).
  void checkTimeouts(Clock::time_point now);
  // Closes the connection as dead: every exchange on it not re-sent before
  // goes again (on another connection), the rest fail with `reason`.
  void retire(const std::string& reason);
  // Whether the connection was retired as dead (not by the server).
  bool retired() const { return retired_; }

 private:
  // One connect and handshake to one address. Owned through shared_ptr
  // by the connection's list and by its own pending waits.
  struct Attempt {
    explicit Attempt(boost::asio::io_context& ioc) : socket(ioc) {}
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    boost::asio::ip::tcp::socket socket;
    SSL* ssl = nullptr;
    boost::asio::ip::address address;
    bool over = false;  // failed, lost, or won: its handlers do nothing more
    Clock::time_point handshakeStarted;
  };

  void connect(const HostAddresses::Addresses& addresses);
  // Starts an attempt to the next address, if any, and the timer for the
  // one after it.
  void startAttempt();
  void attemptFailed(const std::shared_ptr<Attempt>& attempt, const std::string& reason);
  // Ends the attempts still running (the losers, or all on close).
  void endAttempts();
  // A PING, retiring the connection unless a byte comes back by `deadline`.
  void sendPing(Clock::time_point now, Clock::time_point deadline);
  // Whether the kernel shows bytes of ours in flight and no acknowledgement
  // from the server's host for `wait` (and 3 of its round trips) or longer.
  bool unacknowledgedFor(Clock::duration wait);
  // Takes a round-trip sample into the smoothed round-trip time.
  void sampleRoundTrip(Clock::duration sample);
  void handshake(const std::shared_ptr<Attempt>& attempt);
  void win(const std::shared_ptr<Attempt>& attempt);
  void becomeOpen();
  void waitReadable();
  void waitWritable();
  void drain();
  // The text of the TLS failure at hand on ssl, after SSL_get_error said
  // SSL or SYSCALL; `error` is errno right after the failed call.
  static std::string tlsFailure(SSL* ssl, const char* step, int result, int error);

  boost::asio::io_context& ioc_;
  SSL_CTX* ctx_;
  const Target& target_;
  ExchangeSink& sink_;
  ConnectionEvents& events_;
  const Clock::duration timeout_;
  const std::string timeoutText_;  // "5 s"
  std::shared_ptr<HostAddresses> addresses_;
  boost::asio::ip::tcp::socket socket_;  // the winning attempt's, once open
  SSL* ssl_ = nullptr;
  std::vector<boost::asio::ip::address> order_;     // to try, in order
  std::size_t nextAddress_ = 0;                     // order_'s next to try
  std::vector<std::shared_ptr<Attempt>> attempts_;  // running
  boost::asio::steady_timer attemptTimer_;          // starts the next attempt
  bool handshaking_ = false;                        // an attempt got as far as TLS
  std::unique_ptr<Session> session_;
  State state_ = State::kConnecting;
  bool http2_ = false;
  bool everReady_ = false;
  bool readArmed_ = false;
  bool writeArmed_ = false;
  bool writeBlocked_ = false;  // out_ was offered to SSL_write and must be offered again
  bool inPass_ = false;        // inside drain(): flushes wait for its end
  bool retired_ = false;
  bool pingPending_ = false;  // a PING left and no byte came back since
  std::size_t started_ = 0;   // exchanges started on this connection
  const ConnectionHealth& health_;
  const Now now_;
  Clock::time_point pingDeadline_;
  Clock::time_point deadline_;  // connect and handshake end by then
  Clock::time_point lastData_;  // last read, or start of the first exchange in flight
  Clock::time_point handshakeStarted_;
  // Smoothed round-trip time (RFC 6298's weights): the handshake's time
  // first, then each acknowledged PING's. Zero before the handshake ends.
  Clock::duration smoothedRoundTrip_{};
  Bytes out_;
};

}  // namespace vantelmoor::dnsproxy::upstream
