// The blocking-call pool that runs service calls for the HTTP server.
#include "blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <vector>

namespace vantelmoor::daemon {
namespace {

using namespace std::chrono_literals;

// Hang guard for waits on events that must happen; never a timing assertion.
constexpr auto kGuard = std::chrono::milliseconds(30000);

// Counts events and lets a test wait for a number of them.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(BlockingPool, StartsAThreadPerBlockedCallUpToTheCap) {
  BlockingPool pool(16, 10s);
  Counter started;
  std::counting_semaphore<> gate(0);
  constexpr int kCalls = 8;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(pool.post([&] {
      started.add();
      gate.acquire();
    }));
  }
  // All eight run at once: each blocked call got a thread of its own.
  ASSERT_TRUE(started.waitFor(kCalls));
  EXPECT_EQ(pool.stats().threads, static_cast<std::size_t>(kCalls));
  gate.release(kCalls);
  ASSERT_TRUE(pool.waitUntil([](const auto& s) { return s.idle == kCalls; }, kGuard));
}

TEST(BlockingPool, ReusesAnIdleThreadInsteadOfStartingOne) {
  BlockingPool pool(16, 10s);
  Counter done;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.post([&] { done.add(); }));
    ASSERT_TRUE(done.waitFor(i + 1));
    ASSERT_TRUE(pool.waitUntil([](const auto& s) { return s.idle == 1; }, kGuard));
  }
  EXPECT_EQ(pool.stats().threads, 1u);
}

TEST(BlockingPool, QueuesBeyondTheCapInOrder) {
  BlockingPool pool(2, 10s);
  Counter started;
  std::counting_semaphore<> gate(0);
  std::mutex orderMu;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.post([&, i] {
      {
        std::lock_guard lock(orderMu);
        order.push_back(i);
      }
      started.add();
      gate.acquire();
    }));
  }
  ASSERT_TRUE(started.waitFor(2));
  ASSERT_TRUE(pool.waitUntil([](const auto& s) { return s.queued == 3; }, kGuard));
  EXPECT_EQ(pool.stats().threads, 2u);
  EXPECT_EQ(started.value(), 2);

  // Each returning call frees one thread, which takes the oldest queued call.
  for (int n = 3; n <= 5; ++n) {
    gate.release();
    ASSERT_TRUE(started.waitFor(n));
    EXPECT_EQ(pool.stats().threads, 2u);
  }
  gate.release(2);
  ASSERT_TRUE(pool.waitUntil([](const auto& s) { return s.idle == 2; }, kGuard));
  std::lock_guard lock(orderMu);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_TRUE(order[2] == 2 && order[3] == 3 && order[4] == 4);
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool(4, 1ms);
  Counter done;
  ASSERT_TRUE(pool.post([&] { done.add(); }));
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_TRUE(pool.waitUntil([](const auto& s) { return s.threads == 0; }, kGuard));
  // A later call starts a fresh thread.
  ASSERT_TRUE(pool.post([&] { done.add(); }));
  EXPECT_TRUE(done.waitFor(2));
}

TEST(BlockingPool, ShutdownRunsWhatIsQueuedAndWaitsForThreads) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1, 10s);
    std::counting_semaphore<> gate(0);
    ASSERT_TRUE(pool.post([&] {
      gate.acquire();
      ++ran;
    }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
    gate.release();
    pool.shutdown();
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(pool.stats().threads, 0u);
  }
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace vantelmoor::daemon
