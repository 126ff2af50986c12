// The control API's HTTP/1.1 server on the IPv4 loopback address.
//
// One thread (the one that calls run) does all socket I/O. Requests whose
// answer needs a service call run that call on a blocking-call pool, so a
// call that blocks for minutes holds one pool thread and its own connection,
// nothing else; idle connections hold no thread at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "handler.h"
#include "status_events.h"

namespace vantelmoor::daemon {

// Threads for blocking calls, made on demand: a new thread starts only when
// every existing one is busy and fewer than maxThreads exist; beyond that
// jobs wait in FIFO order. A thread idle for idleTimeout ends. Threads are
// detached and share the pool's state, so a process may end while jobs are
// still blocked without joining them.
class blockingPool {
 public:
  blockingPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout);
  // Lets idle threads end and waits until every thread has ended, which
  // includes waiting for the jobs still queued or running.
  ~blockingPool();
  blockingPool(const blockingPool&) = delete;
  blockingPool& operator=(const blockingPool&) = delete;

  // Lets idle threads end and waits until every thread has ended (queued and
  // running jobs finish first). Idempotent; post must not be called after.
  void shutdown();

  // Queues job; it runs once on some pool thread, never on the caller's.
  // Returns false (and drops job) only when no thread exists and none could
  // be started.
  bool post(std::function<void()> job);

  struct Stats {
    std::size_t threads;
    std::size_t idle;
    std::size_t queued;
  };
  Stats stats() const;

  // Waits until pred(stats()) holds or guard has passed; true if it holds.
  // The pool re-checks pred whenever a thread starts, ends, turns idle or
  // turns busy. For tests and diagnostics.
  bool waitUntil(const std::function<bool(const Stats&)>& pred,
                 std::chrono::milliseconds guard) const;

 private:
  struct State;
  static void work(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

struct serverOptions {
  std::int64_t port = 49172;
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds shutdownGrace{5000};
  std::size_t headerLimit = 1 << 20;          // larger header blocks get 431
  std::uint64_t bodyLimit = 8 << 20;          // larger bodies get 413
  std::size_t maxBlockingCalls = 128;         // concurrent service calls
  std::chrono::milliseconds poolIdle{10000};  // idle pool threads end after this
  // Called once on the I/O thread when a signal starts the graceful
  // shutdown, before connections are closed. May be empty.
  std::function<void()> onShutdown;
};

// "127.0.0.1:" followed by the port in decimal.
std::string listenAddress(std::int64_t port);

class daemonServer {
 public:
  enum class outcome {
    kShutdown,          // a signal stopped the server; every request finished
    kDeadlineExceeded,  // a signal stopped it; requests were still running
    kFailed,            // accepting failed; error() says why
  };

  // handler must outlive the server and every job it hands out.
  daemonServer(const daemonHandler& handler, serverOptions options);
  ~daemonServer();
  daemonServer(const daemonServer&) = delete;
  daemonServer& operator=(const daemonServer&) = delete;

  // From now on the first SIGINT or SIGTERM starts the graceful shutdown;
  // neither ends the process by its default action any more.
  void watchSignals();

  // Serves GET /v1/wireguard/events: the hub runs on the server's I/O thread
  // and makes its blocking calls (snapshot, refresh) on the blocking-call
  // pool; shutdown ends every stream at once. Returns the change callback
  // to hand to the service (wireGuardService::setStatusObserver). Call once,
  // before run; without it the route answers 503.
  std::function<void(const wireGuardStatus&, std::uint64_t)> enableStatusEvents(
      statusEvents::source src, statusEventsOptions options);

  // Opens the listening socket; on failure returns the error's text.
  std::optional<std::string> listen();

  // Serves on the calling thread until shutdown or failure. On
  // kDeadlineExceeded the line "daemon shutdown error: context deadline
  // exceeded" has been logged and service calls may still be running: the
  // caller must end the process without destroying the server.
  outcome run();
  const std::string& error() const;

  // Ends the pool's idle threads and blocks SIGINT and SIGTERM, so that the
  // process can tear down without a late signal ending it. Call after
  // run() returned kShutdown.
  void quiesce();

  struct impl;  // the server's state, defined with the connections in the .cpp

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace vantelmoor::daemon
