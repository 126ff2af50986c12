// DNS-over-HTTPS client (RFC 8484, POST): one resolver URL, opaque messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "resolver.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vantelmoor::dnsproxy {

class UpstreamSelector;

// How the resolver finds dead connections and reconnects. The defaults are
// the product's; tests shorten them.
struct ConnectionHealth {
  // An HTTP/2 connection with a stream open and no byte from the server
  // for 4 × its smoothed round-trip time, and at least this long, gets a
  // PING; unanswered for 3 × that time, and at least silencePingTimeout,
  // it is retired (its unanswered exchanges sent again once elsewhere). A
  // live server answers a PING at once, however long its answers take.
  // An HTTP/1.1 connection (no PING) is retired when a request has heard
  // nothing for that long and the kernel shows bytes of it unacknowledged
  // for as long: a slow server's host acknowledges them.
  std::chrono::milliseconds silenceBeforePing{150};
  std::chrono::milliseconds silencePingTimeout{150};
  // An HTTP/2 connection idle for longer than this gets a PING when it is
  // used again (the exchange goes at once; it is re-sent if the PING fails).
  std::chrono::milliseconds idleBeforePing{10000};
  // No byte from the server within this after the PING of an idle
  // connection used again: the connection is retired likewise.
  std::chrono::milliseconds pingTimeout{1000};
  // Streams per HTTP/2 connection; then it is replaced (0: the default,
  // well before stream ids run out).
  std::uint32_t streamsPerConnection = 0;
  // Failed connects back off: the first delay, growing ×1.6 (±20 %) per
  // failure up to the second, reset by a success.
  std::chrono::milliseconds reconnectFirst{100};
  std::chrono::milliseconds reconnectMax{5000};
  // With fallback URLs: an upstream whose connection is retired as dead a
  // second time within this (the replacement of the first one died too)
  // is left for the next URL.
  std::chrono::milliseconds twoDeathsWithin{10000};
  // The host name's addresses are kept for their TTL, at least this long
  // (the system's resolver tells no TTL: this long).
  std::chrono::seconds minAddressTtl{60};
};

// Builds the DoH resolver for the URL (full URL, used as is)
// with requestTimeout seconds without data and twice that for the whole
// exchange.
std::shared_ptr<Resolver> makeDoHResolver(const std::string& endpoint, double requestTimeout,
                                          const UpstreamOptions& upstream = {});

// The DNS-over-HTTPS resolver: every query is an HTTPS POST of the message,
// byte for byte, to `endpoint`, with "Content-Type" and "Accept" set to
// "application/dns-message"; a 200 answer with a body completes with that
// body unchanged.
//
// Exchanges run on engineCount() I/O threads (one unless the constructor
// asks for more, at most four), each with its own event loop and an equal
// share of at most four TLS connections to the host. ALPN offers h2 and http/1.1: over HTTP/2 the
// exchanges of an engine are multiplexed on its connection (within the
// server's SETTINGS_MAX_CONCURRENT_STREAMS; the rest wait in order), over
// HTTP/1.1 one exchange at a time per kept-alive connection. A query goes
// to the least loaded engine, the first on a tie, so queries one at a time
// share one connection and a load spreads over the cores.
// Outcomes (and log lines, category "doh"):
//   exchange fails (connect, TLS, time-out, reset)  -> transport, desc
//     logged as "doh transport error: <desc>"
//   no HTTP status                                  -> invalidResponse "non-HTTP response"
//   status other than 200                           -> invalidResponse "HTTP <code>",
//     logged as "doh status <code>"; the body is discarded
//   200 with an empty body                          -> invalidResponse "empty body"
//   200 with a body over 65,535 bytes (no DNS       -> invalidResponse "oversized body";
//     message is that long; reading stops there)       nothing logged
// Transport error texts are short: "connection refused", "TLS handshake
// failed: certificate verify failed: <reason>", "no data for 5 s", "no
// answer within 10 s", "connection closed by the server", ...
// Fallback URLs (UpstreamOptions): every engine sends to the same one, the
// resolver's current upstream, at first the primary (`endpoint`). When the
// current one cannot be connected to (the connect or the TLS handshake
// fails), or a connection to it is retired as dead and its replacement
// dies too within ConnectionHealth::twoDeathsWithin, the next URL in order
// takes over (after the last one, the primary again): the queries waiting
// for a connection, and those re-sent from a dead one, go there within
// their own time limits. Only when the last one in order fails too do the
// waiting queries fail as transport, as without fallbacks. While another
// is current the primary is probed (connect and handshake, no query) after
// the reconnect backoff, growing with every failed probe; once it answers
// it takes the traffic back, and connections to the others end when idle.
// Each switch is one log line (category "doh") naming both URLs:
//   "doh upstream <from> cannot be reached (<reason>): switching to <to>"
//   "doh upstream <from> died twice within 10 s (<reason>): switching to <to>"
//   "doh upstream <primary> answers again: switching back from <from>"
// Without fallbacks none of this happens.
// Host names: the URL's host (unless an IP address) is looked up through
// the bootstrap servers only when there are any (c-ares: A and AAAA over
// UDP, TCP after truncation), else through the system's resolver. The
// addresses are kept for their TTL (at least health.minAddressTtl; the
// system's resolver tells none), looked up again in the background once
// three quarters of it have passed, and kept in use while that fails; they
// are tried in order. Resolvers alive at once with the same servers share
// them. A name never resolved fails the connection with "cannot resolve
// HOST: <reason>".
// Time limits: requestTimeout seconds to connect and handshake and without
// any data while exchanges are in flight, twice requestTimeout for the
// whole exchange from the call to query(). No cookies, no cache, no
// redirects followed, no proxy from the environment.
//
// Lifetime: the I/O threads end once the last reference to the resolver is
// gone and every query already submitted has completed; dropping the
// resolver never blocks and never cancels queries in flight. The last
// reference may be dropped anywhere, a completion handler included.
class DoHResolver final : public Resolver {
 public:
  // endpoint: the full resolver URL, used exactly as given; only "https"
  // URLs are fetched, any other makes every query fail as transport
  // without sending anything. requestTimeout: seconds (values that are not
  // positive and finite count as 5). TLS peer and host verification are
  // always on, against the system CA store, or the PEM bundle named by the
  // environment variable SSL_CERT_FILE when it is set at construction.
  // If the URL cannot be parsed or TLS cannot be set up (CA bundle
  // unreadable), every query fails as transport; only a failure to start
  // the thread throws (std::system_error).
  // engines: I/O threads to run (0: engineCount()), at most kMaxConnections.
  // health: time limits for dead connections and reconnects.
  // upstream: fallback URLs and bootstrap DNS servers.
  DoHResolver(std::string endpoint, double requestTimeout, std::size_t engines = 0,
              ConnectionHealth health = {}, UpstreamOptions upstream = {});
  // One engine on each of `loops` (event loops run by their owner, e.g. the
  // host's shards), each with an equal share of the connections: a query
  // made on a loop's thread goes to that loop's engine, so it never
  // changes threads; done then runs on that thread. The loops must keep
  // running until the resolver is released and its queries completed.
  DoHResolver(std::string endpoint, double requestTimeout,
              const std::vector<std::shared_ptr<boost::asio::io_context>>& loops,
              ConnectionHealth health = {}, UpstreamOptions upstream = {});
  ~DoHResolver() override;
  DoHResolver(const DoHResolver&) = delete;
  DoHResolver& operator=(const DoHResolver&) = delete;

  // See Resolver::query. done runs on one of this resolver's I/O threads, exactly
  // once, never inside query(); it must not throw and should not block (it
  // holds up every other exchange of this resolver while it runs).
  void query(Bytes message, std::function<void(QueryResult)> done) override;

  const std::string& endpoint() const { return endpoint_; }
  double requestTimeout() const { return requestTimeout_; }
  const UpstreamOptions& upstream() const { return upstream_; }

  // Retires every connection (the network changed): new exchanges go to
  // fresh connections, those in flight are sent again on them. Any thread;
  // the engines do it in their next pass.
  void retireConnections();
  // The same for every resolver of the process.
  static void retireEveryConnection();

  // Blocks until the I/O threads of all resolvers released so far have
  // ended (and joins them). For an orderly process exit and for tests;
  // never call it from a completion handler.
  static void waitForReleasedThreads();

  class Engine;  // one event loop's state (doh_engine.h)

  // At most this many connections to the resolver's host, all engines
  // together.
  static constexpr std::size_t kMaxConnections = 4;
  // Engines (I/O threads) per resolver by default: one; each engine gets
  // an equal share of the kMaxConnections connections.
  static std::size_t engineCount();

 private:
  std::string endpoint_;
  double requestTimeout_;
  UpstreamOptions upstream_;
  std::shared_ptr<UpstreamSelector> selector_;  // shared by the engines
  std::vector<std::shared_ptr<Engine>> engines_;
};

}  // namespace vantelmoor::dnsproxy
