// A change of network meeting a reload: the network watcher's thread
// retires every resolver's connections while resolvers on a loop of someone
// else's (a host shard's) are made, used and let go. Run under
// ThreadSanitizer / AddressSanitizer, a retire that reaches an engine
// already destroyed is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "doh_resolver.h"
#include "testing/h2_test_server.h"
#include "testing/resolver_harness.h"
#include "testing/test_certificate.h"

namespace vantelmoor::dnsproxy {
namespace {

using testing::Batch;
using testing::echoed;
using testing::H2ServerScript;
using testing::H2TestServer;
using testing::ScopedEnv;
using testing::TempFile;
using testing::TestCertificate;

TEST(DoHResolverNetworkChangeTest, RetiresRacingReloadsOnAShardLoopReachOnlyLiveEngines) {
  TestCertificate certificate = testing::makeSelfSignedCertificate();
  TempFile trustFile(certificate.certificatePem);
  ScopedEnv trust("SSL_CERT_FILE", trustFile.path());
  H2TestServer server(certificate, H2ServerScript{});
  // The shard: a loop the resolvers run on and do not own.
  auto loop = std::make_shared<boost::asio::io_context>(1);
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work(
      loop->get_executor());
  std::thread shard([&] { loop->run(); });
  // The watcher: a burst of network changes at each reload, run while the
  // reload lets the old resolver go.
  std::binary_semaphore burst(0);
  std::binary_semaphore burstDone(0);
  std::atomic<bool> reloading{true};
  std::atomic<std::size_t> changes{0};
  std::thread watcher([&] {
    for (;;) {
      burst.acquire();
      if (!reloading.load()) return;
      for (int i = 0; i < 20; ++i) {
        DoHResolver::retireEveryConnection();
        ++changes;
      }
      burstDone.release();
    }
  });

  constexpr std::size_t kReloads = 100;
  std::size_t answered = 0;
  for (std::size_t i = 0; i < kReloads; ++i) {
    auto resolver = std::make_shared<DoHResolver>(
        server.url(), 5.0, std::vector<std::shared_ptr<boost::asio::io_context>>{loop});
    Batch batch;
    batch.send(*resolver, 1);
    if (batch.wait(1) == echoed(1)) ++answered;
    burst.release();
    resolver.reset();  // the reload lets the old resolver go
    burstDone.acquire();
  }
  reloading = false;
  burst.release();
  watcher.join();
  work.reset();
  shard.join();

  EXPECT_EQ(changes.load(), 20 * kReloads);
  EXPECT_EQ(answered, kReloads);
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
