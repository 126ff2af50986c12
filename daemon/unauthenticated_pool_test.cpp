// The bound on connections without the token, with times given by the test:
// who is kept, who waits in the brief queue, who is evicted, and what a
// connection that leaves by itself changes.
#include "unauthenticated_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace vantelmoor::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeConnection;
using Pool = UnauthenticatedPool<FakeConnection>;

// Leaves the pool when evicted, as a session does when it closes.
struct FakeConnection {
  Pool* pool = nullptr;
  std::optional<Pool::Handle> handle;
  bool evicted = false;
  void evict() {
    evicted = true;
    leave();
  }
  void leave() {
    if (handle) pool->remove(*handle);
    handle.reset();
  }
  bool brief() const { return handle && handle->brief; }
};

class UnauthenticatedPoolTest : public ::testing::Test {
 protected:
  // Three kept, two in the brief queue, safe for a second.
  std::shared_ptr<FakeConnection> add(int ms) {
    auto c = std::make_shared<FakeConnection>();
    c->pool = &pool_;
    c->handle = pool_.add(c, t0_ + std::chrono::milliseconds(ms));
    return c;
  }

  Clock::time_point t0_ = Clock::now();
  Pool pool_{3, 1s, 2};
};

TEST_F(UnauthenticatedPoolTest, KeptConnectionsAreEvictedOnlyOnceTheyHaveWaitedTheMinimumAge) {
  struct Case {
    const char* what;
    int newcomerAt;    // ms after t0; the pool keeps connections from 0, 10 and 20 ms
    bool brief;        // the newcomer waits in the brief queue
    int evictedIndex;  // which of the three was evicted; -1: none
  };
  const std::vector<Case> cases = {
      {"all younger than a second", 500, true, -1},
      {"just under a second for the oldest", 999, true, -1},
      {"the oldest at exactly a second", 1000, false, 0},
      {"all older than a second: still only the oldest", 5000, false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    pool_ = Pool(3, 1s, 2);
    std::vector<std::shared_ptr<FakeConnection>> kept = {add(0), add(10), add(20)};
    for (const auto& c : kept) ASSERT_FALSE(c->brief());
    const auto newcomer = add(tc.newcomerAt);
    EXPECT_EQ(newcomer->brief(), tc.brief);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kept[i]->evicted, i == tc.evictedIndex) << i;
    EXPECT_EQ(pool_.kept(), 3u);
    EXPECT_EQ(pool_.pushedOut(), 0u);
  }
}

TEST_F(UnauthenticatedPoolTest, TheBriefQueueClosesItsOldestForEachNewcomerAndNeverAKeptOne) {
  std::vector<std::shared_ptr<FakeConnection>> kept = {add(0), add(10), add(20)};
  auto b1 = add(30);
  auto b2 = add(40);
  ASSERT_TRUE(b1->brief() && b2->brief());
  auto b3 = add(50);  // the queue is full: b1 goes
  EXPECT_TRUE(b1->evicted);
  EXPECT_FALSE(b2->evicted);
  EXPECT_TRUE(b3->brief());
  // One that showed its token leaves by itself: room without an eviction.
  b2->leave();
  auto b4 = add(60);
  EXPECT_FALSE(b3->evicted);
  EXPECT_EQ(pool_.brief(), 2u);
  EXPECT_EQ(pool_.pushedOut(), 1u);
  for (const auto& c : kept) EXPECT_FALSE(c->evicted);
}

TEST_F(UnauthenticatedPoolTest, KeptPlacesFreedByLeavingOrDestroyedConnectionsGoToNewcomers) {
  auto a = add(0);
  auto b = add(10);
  auto c = add(20);
  b->leave();  // showed its token
  auto d = add(30);
  EXPECT_FALSE(d->brief());
  a.reset();  // destroyed without leaving: its entry has expired
  auto e = add(40);
  EXPECT_FALSE(e->brief());
  EXPECT_FALSE(c->evicted);
  // Evictions go in the order of acceptance once each is a second old.
  auto f = add(1025);  // c (20 ms) goes; d (30 ms) is 995 ms old
  EXPECT_TRUE(c->evicted);
  EXPECT_FALSE(f->brief());
  EXPECT_TRUE(add(1026)->brief());
  EXPECT_FALSE(d->evicted);
  EXPECT_FALSE(add(1030)->brief());
  EXPECT_TRUE(d->evicted);
}

}  // namespace
}  // namespace vantelmoor::daemon
