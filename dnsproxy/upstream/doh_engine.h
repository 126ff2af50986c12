// One engine of the DoH resolver: an event loop (on an I/O thread of its
// own, or a host shard's loop), its TLS connections to the upstreams and
// its queue of exchanges (see doh_resolver.h).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backoff.h"
#include "doh_resolver.h"
#include "host_addresses.h"
#include "proxy_metrics.h"
#include "tls_connection.h"
#include "upstream_clock.h"
#include "upstream_exchange.h"
#include "upstream_selector.h"
#include "upstream_target.h"
#include "waiting_queue.h"

namespace vantelmoor::dnsproxy {

// Threads: submit(), load(), release() and retireAll() from any thread;
// everything else on the thread running the engine's loop, which also
// calls every completion handler.
class DoHResolver::Engine final : public upstream::ExchangeSink,
                                  public upstream::ConnectionEvents,
                                  public std::enable_shared_from_this<DoHResolver::Engine> {
 public:
  // selector: the resolver's URLs (primary first) and its choice among
  // them, shared with its other engines.
  // maxConnections: this engine's share of the connections to the server.
  // addresses: the resolver's host name cache, shared by its engines (null
  // when the bootstrap servers are unusable: every query fails).
  // loop: an event loop run by someone else (a host shard) to run on, or
  // null for a loop of the engine's own (startThread()).
  // now: the time of the engine and its connections (upstream_clock.h).
  Engine(std::shared_ptr<UpstreamSelector> selector, double requestTimeout,
         std::size_t maxConnections, const ConnectionHealth& health,
         const UpstreamOptions& upstream, std::shared_ptr<upstream::HostAddresses> addresses,
         std::shared_ptr<boost::asio::io_context> loop = nullptr, Now now = steadyNow());
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Queries submitted and not yet completed (a hint for choosing an
  // engine). It drops just before the completion handler runs, so a handler
  // that queries again sees its own engine as free.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }
  // Queues one query; the I/O thread picks it up in its next pass.
  void submit(Bytes message, std::function<void(QueryResult)> done);
  // The handle is gone: finish what was submitted, then end the thread.
  void release();
  // Retires every connection in the I/O thread's next pass (any thread);
  // nothing once the engine has shut down or is gone by then.
  void retireAll();

  // Starts the I/O thread for `engine`. Throws std::system_error if no
  // thread can be started.
  static void startThread(const std::shared_ptr<Engine>& engine);
  // For an engine on a loop it was given: the engine keeps itself alive
  // until, once released, it has finished its work; it is then destroyed
  // on that loop's thread.
  static void keepOnLoop(const std::shared_ptr<Engine>& engine);
  // True on the thread running the engine's loop.
  bool runsHere() const { return ioc_->get_executor().running_in_this_thread(); }

  void answered(upstream::Exchange& exchange) override;
  void failed(upstream::Exchange& exchange, const std::string& reason) override;
  void refused(upstream::Exchange& exchange) override;
  void refusedStream(upstream::Exchange& exchange) override;
  void pass(upstream::TlsConnection& connection) override;
  void closed(upstream::TlsConnection& connection, const std::string& reason,
              bool everReady) override;

 private:
  struct Submission {
    Bytes message;
    std::function<void(QueryResult)> done;
    upstream::Clock::time_point submitted;
  };

  // One of the resolver's URLs as this engine reaches it.
  struct Upstream {
    explicit Upstream(const ConnectionHealth& health)
        : backoff(health.reconnectFirst, health.reconnectMax) {}
    bool usable() const { return target && ctx; }
    std::optional<upstream::Target> target;
    std::string brokenReason;         // why no query can be sent (bad URL, no TLS, bad bootstrap)
    upstream::SessionCache sessions;  // outlives ctx; sessions are never offered to another host
    upstream::SslCtx ctx;
    Backoff backoff;
    upstream::Clock::time_point nextConnect{};  // no connect before (after a failure)
    bool died = false;                          // a connection was retired as dead at lastDeath
    upstream::Clock::time_point lastDeath{};
    metrics::UpstreamMeter* meter = nullptr;  // exchanges by outcome (none past the meters' cap)
  };

  // A connection and the upstream it goes to.
  struct Link {
    std::shared_ptr<upstream::TlsConnection> connection;
    std::size_t upstream = 0;
    upstream::Clock::time_point opened;
  };

  // The I/O thread's body. `self` keeps the engine alive until it returns.
  static void run(std::shared_ptr<Engine> self);

  void takeSubmissions();
  // retireAll() on the I/O thread.
  void retireConnectionsNow();
  // Starts waiting exchanges where a connection has room, opens a
  // connection if they need one, then flushes every connection once.
  void runPass();
  void schedulePass();
  void dispatch();
  void openConnectionIfNeeded(std::size_t current);
  // A new connection to upstreams_[index] (usable), listed, not yet opened.
  upstream::TlsConnection& addConnection(std::size_t index);
  // A connection to `current` that takes no new exchange still carries
  // some (GOAWAY, stream ids used up) and no other can take them over.
  bool needsReplacement(std::size_t current) const;
  // The connection's entry, or null when it is no longer listed.
  Link* linkOf(const upstream::TlsConnection& connection);
  // `index` could not be connected to: back off; the next upstream takes
  // the queue, or, when none does, the queue fails with `reason` unless a
  // connection other than `except` is open.
  void connectFailed(std::size_t index, const std::string& reason,
                     const upstream::TlsConnection* except);
  // A connection was retired as dead: a second death within the window
  // (of a connection opened after the first) leaves its upstream.
  void noteDeath(const Link& link, const std::string& reason);
  // While a fallback is in use: probe the primary when the selector says.
  void scheduleProbe();
  void startProbe();
  void armTimer();
  void onTick();
  void finishIfReleased();

  upstream::Exchange& acquire();
  void complete(upstream::Exchange& exchange, QueryResult result);
  QueryResult conclude(upstream::Exchange& exchange);
  QueryResult transportError(const std::string& description);

  const double requestTimeout_;
  const std::size_t maxConnections_;
  const upstream::Clock::duration timeout_;       // requestTimeout_
  const upstream::Clock::duration totalTimeout_;  // the whole exchange
  const std::string timeoutText_;
  const std::string totalText_;
  const Logger logger_;
  const Now now_;
  const ConnectionHealth health_;
  const std::string windowText_;  // health_.twoDeathsWithin
  const std::shared_ptr<UpstreamSelector> selector_;
  // The host names' addresses (null: the bootstrap servers are unusable).
  const std::shared_ptr<upstream::HostAddresses> addresses_;
  // In the selector's order; never resized (connections refer to targets).
  std::vector<std::unique_ptr<Upstream>> upstreams_;

  std::atomic<std::size_t> load_{0};
  std::mutex mu_;  // guards the next three
  std::vector<Submission> pending_;
  bool wakePosted_ = false;
  bool released_ = false;

  // I/O thread only (declared after the upstreams, before what runs on them).
  const bool ownLoop_;
  std::shared_ptr<boost::asio::io_context> ioc_;
  std::shared_ptr<Engine> self_;  // keepOnLoop(): until shut down
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  // Made with the engine, so that its reactor's descriptors (epoll,
  // eventfd, timerfd) exist from the start, not only under load.
  std::optional<boost::asio::steady_timer> timer_;
  bool timerArmed_ = false;
  std::optional<boost::asio::steady_timer> connectTimer_;  // the next connect after a failure
  bool connectTimerArmed_ = false;
  std::optional<boost::asio::steady_timer> probeTimer_;  // the next probe of the primary
  bool probeTimerArmed_ = false;
  upstream::TlsConnection* probe_ = nullptr;  // connecting to the primary, not yet ready
  bool retiringForNetwork_ = false;           // deaths not counted against the upstream
  bool passPosted_ = false;
  std::vector<Link> connections_;
  upstream::WaitingQueue waiting_;
  std::vector<std::unique_ptr<upstream::Exchange>> slots_;
  std::vector<upstream::Exchange*> idle_;
  std::vector<Submission> batch_;
  bool shutDown_ = false;
};

}  // namespace vantelmoor::dnsproxy
