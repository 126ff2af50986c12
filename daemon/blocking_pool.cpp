#include "blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vantelmoor::daemon {

struct BlockingPool::State {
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

BlockingPool::BlockingPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleTimeout = idleTimeout;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->changed.wait(lock, [&] { return state_->threads == 0; });
}

bool BlockingPool::post(std::function<void()> job) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.queue.push_back(std::move(job));
  // Every idle thread will take one queued job; start a thread only for a
  // job that no idle thread is left to take.
  if (s.queue.size() > s.idle && s.threads < s.maxThreads) {
    ++s.threads;
    s.changed.notify_all();
    try {
      std::thread(&BlockingPool::work, state_).detach();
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

void BlockingPool::work(std::shared_ptr<State> state) {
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

BlockingPool::Stats BlockingPool::stats() const {
  std::lock_guard lock(state_->mu);
  return {state_->threads, state_->idle, state_->queue.size()};
}

bool BlockingPool::waitUntil(const std::function<bool(const Stats&)>& pred,
                             std::chrono::milliseconds guard) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, guard, [&] {
    return pred(Stats{state_->threads, state_->idle, state_->queue.size()});
  });
}

}  // namespace vantelmoor::daemon
