// The rtnetlink watcher in a network namespace of the test's own: bringing
// its loopback up adds an address and routes, which the watcher reports.
#include "network_watcher.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <future>

namespace vantelmoor::dnsproxy {
namespace {

TEST(NetworkWatcherTest, AnAddressAndRouteChangeIsReported) {
  // This thread (and the children it starts) moves to a fresh namespace,
  // where lo is down and nothing else exists.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace (needs CAP_SYS_ADMIN)";
  std::promise<void> reported;
  std::future<void> seen = reported.get_future();
  std::atomic<bool> once{false};
  NetworkWatcher watcher;
  ASSERT_EQ(watcher.start([&] {
    if (!once.exchange(true)) reported.set_value();
  }),
            std::nullopt);

  ASSERT_EQ(std::system("ip link set lo up"), 0);

  // A guard against a hang, not a timing check.
  EXPECT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  watcher.stop();
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
