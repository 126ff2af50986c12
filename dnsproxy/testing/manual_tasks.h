// Test stand-ins for the worker pool: a queue of deferred work that the test
// runs on its own thread, and a TaskRuntime driven by the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform.h"

namespace vantelmoor::dnsproxy::testing {

// A FIFO of deferred work items: completions of fake flows and resolvers and
// spawned tasks. post() never runs the item; the test runs items on its own
// thread with runOne()/runUntilIdle(), so nothing ever runs re-entrantly
// inside the call that posted it. post() is safe from any thread; an item is
// destroyed (with whatever it captured) right after it ran.
class DeferredQueue {
 public:
  void post(std::function<void()> item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  // Runs the oldest item; false when the queue was empty.
  bool runOne() {
    std::function<void()> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return false;
      item = std::move(items_.front());
      items_.pop_front();
    }
    item();
    return true;
  }

  // Runs items, including those posted meanwhile, until none is left.
  // Returns how many ran.
  std::size_t runUntilIdle() {
    std::size_t n = 0;
    while (runOne()) ++n;
    return n;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Blocks until an item is queued (true) or the safety deadline passes
  // (false). For tests where other threads post work.
  bool waitForWork(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return !items_.empty(); });
  }

  // Drops every item without running it (breaks reference cycles a test left
  // behind on purpose).
  void clear() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(items_);
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> items_;
};

// A TaskRuntime the test drives.
// - Mode::kDeferred: spawn() posts the task to the shared DeferredQueue, so it
//   runs inline on the test's thread when the test pumps the queue, in order
//   with the fakes' completions.
// - Mode::kHeld: spawn() keeps the task until the test calls runNext() or
//   runAll(), which run it on the caller's thread.
// spawn() is safe from any thread and never runs the task inside the call.
class ManualTasks : public TaskRuntime {
 public:
  enum class Mode { kDeferred, kHeld };

  explicit ManualTasks(std::shared_ptr<DeferredQueue> queue, Mode mode = Mode::kDeferred)
      : queue_(std::move(queue)), mode_(mode) {}

  void spawn(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      ++spawned_;
      if (mode_ == Mode::kHeld) {
        held_.push_back(std::move(task));
        return;
      }
    }
    queue_->post(std::move(task));
  }

  // Tasks spawned so far, in either mode.
  std::size_t spawned() const {
    std::lock_guard lock(mu_);
    return spawned_;
  }

  // Held tasks not yet run (Mode::kHeld).
  std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }

  // Runs the oldest held task; false when none is held.
  bool runNext() {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (held_.empty()) return false;
      task = std::move(held_.front());
      held_.pop_front();
    }
    task();
    return true;
  }

  std::size_t runAll() {
    std::size_t n = 0;
    while (runNext()) ++n;
    return n;
  }

 private:
  std::shared_ptr<DeferredQueue> queue_;
  const Mode mode_;
  mutable std::mutex mu_;
  std::size_t spawned_ = 0;
  std::deque<std::function<void()>> held_;
};

}  // namespace vantelmoor::dnsproxy::testing
