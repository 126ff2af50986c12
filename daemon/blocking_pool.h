// The blocking-call pool: threads made on demand for calls that block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vantelmoor::daemon {

// Threads for blocking calls, made on demand: a new thread starts only when
// every existing one is busy and fewer than maxThreads exist; beyond that
// jobs wait in FIFO order. A thread idle for idleTimeout ends. Threads are
// detached and share the pool's state, so a process may end while jobs are
// still blocked without joining them.
class BlockingPool {
 public:
  BlockingPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout);
  // Lets idle threads end and waits until every thread has ended, which
  // includes waiting for the jobs still queued or running.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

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

}  // namespace vantelmoor::daemon
