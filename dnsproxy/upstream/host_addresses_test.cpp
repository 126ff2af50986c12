// The host name cache against a scripted DNS server on loopback: look-ups
// through the bootstrap servers (UDP, TCP after truncation), their TTL, the
// last known addresses kept while look-ups fail, failures of names never
// resolved, and the system's resolver.
#include "host_addresses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "testing/dns_test_server.h"

namespace vantelmoor::dnsproxy::upstream {
namespace {

namespace asio = boost::asio;
using ::testing::Contains;
using testing::DnsTestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kHangGuard = std::chrono::seconds(60);
const std::string kName = "doh.vantelmoor.test";

// An event loop on a thread of its own, as an engine's.
class Loop {
 public:
  Loop() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct Answer {
  std::vector<std::string> addresses;
  std::string error;
  bool onLoop = false;
};

Answer resolve(HostAddresses& cache, Loop& loop, const std::string& host) {
  std::promise<Answer> promise;
  auto future = promise.get_future();
  cache.resolve(loop.ioc(), host,
                [&](const HostAddresses::Addresses& addresses, const std::string& error) {
                  Answer answer;
                  for (const auto& address : addresses)
                    answer.addresses.push_back(address.to_string());
                  answer.error = error;
                  answer.onLoop = loop.ioc().get_executor().running_in_this_thread();
                  promise.set_value(std::move(answer));
                });
  if (future.wait_for(kHangGuard) != std::future_status::ready) {
    throw std::runtime_error("resolve did not complete");
  }
  return future.get();
}

// Log lines as they come, with a wait for one.
class LogWatch {
 public:
  LogWatch() {
    Logger::setSink([this](Logger::Level, const std::string&, const std::string& message) {
      std::lock_guard lock(mu_);
      lines_.push_back(message);
      changed_.notify_all();
    });
  }
  ~LogWatch() { Logger::setSink(nullptr); }
  bool waitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kHangGuard, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
      });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

BootstrapServer serverAt(const std::string& text) {
  return std::get<BootstrapServer>(parseBootstrapServer(text));
}

TEST(HostAddressesTest, LooksUpOnceThroughTheServersAndAnswersFromTheCacheWithinTheTtl) {
  DnsTestServer dns;
  dns.answer(kName, "127.0.0.1", 300);
  auto cache = HostAddresses::create({serverAt(dns.address())}, std::chrono::seconds(60));
  Loop first;
  Loop second;

  const Answer answer = resolve(*cache, first, kName);
  EXPECT_THAT(answer.addresses, ElementsAre("127.0.0.1"));
  EXPECT_EQ(answer.error, "");
  EXPECT_TRUE(answer.onLoop);
  // Another engine's loop, and again: from the cache.
  for (int i = 0; i < 5; ++i) {
    const Answer again = resolve(*cache, i % 2 == 0 ? second : first, kName);
    EXPECT_THAT(again.addresses, ElementsAre("127.0.0.1"));
    EXPECT_TRUE(again.onLoop);
  }
  EXPECT_EQ(dns.questions(kName, 1), 1u);   // A
  EXPECT_EQ(dns.questions(kName, 28), 1u);  // AAAA
  EXPECT_EQ(dns.questions(DnsTestServer::Transport::kTcp), 0u);
}

// Engines share the cache, each on its own loop. A request waiting for a
// look-up that runs on another engine's loop keeps its own loop running
// until the answer is there: the loop of an engine that has finished
// everything else does not end (and get destroyed) under a pending answer.
TEST(HostAddressesTest, WaitingRequestKeepsItsLoopRunningUntilTheAnswerComes) {
  DnsTestServer dns;
  dns.answer(kName, "127.0.0.5", 300);
  auto cache = HostAddresses::create({serverAt(dns.address())}, std::chrono::seconds(60));
  asio::io_context lookupLoop;  // not running yet: its look-up has not started
  asio::io_context waitingLoop;
  cache->resolve(lookupLoop, kName, [](const HostAddresses::Addresses&, const std::string&) {});
  std::vector<std::string> got;
  bool onLoop = false;
  cache->resolve(waitingLoop, kName,
                 [&](const HostAddresses::Addresses& addresses, const std::string&) {
                   for (const auto& address : addresses) got.push_back(address.to_string());
                   onLoop = waitingLoop.get_executor().running_in_this_thread();
                 });
  // The look-up starts once the waiting loop runs, which holds nothing else.
  std::thread lookupThread;
  asio::post(waitingLoop, [&] { lookupThread = std::thread([&] { lookupLoop.run(); }); });

  waitingLoop.run();

  lookupThread.join();
  EXPECT_THAT(got, ElementsAre("127.0.0.5"));
  EXPECT_TRUE(onLoop);
}

TEST(HostAddressesTest, TruncatedAnswerIsAskedAgainOverTcp) {
  DnsTestServer dns;
  dns.answer(kName, "127.0.0.2", 300);
  dns.truncateUdp(true);
  auto cache = HostAddresses::create({serverAt(dns.address())}, std::chrono::seconds(60));
  Loop loop;
  EXPECT_THAT(resolve(*cache, loop, kName).addresses, ElementsAre("127.0.0.2"));
  EXPECT_GE(dns.questions(DnsTestServer::Transport::kUdp), 1u);
  EXPECT_GE(dns.questions(DnsTestServer::Transport::kTcp), 1u);
}

TEST(HostAddressesTest, ServersAreTriedInOrder) {
  DnsTestServer down;
  down.stop();
  DnsTestServer dns;
  dns.answer(kName, "127.0.0.3", 300);
  auto cache = HostAddresses::create({serverAt(down.address()), serverAt(dns.address())},
                                     std::chrono::seconds(60));
  Loop loop;
  EXPECT_THAT(resolve(*cache, loop, kName).addresses, ElementsAre("127.0.0.3"));
}

// With no minimum, a TTL of 0 makes every request look the name up again in
// the background: once the server is gone, those look-ups fail and the
// last known addresses keep being handed out.
TEST(HostAddressesTest, LastKnownAddressesServeWhileLookUpsFail) {
  LogWatch logs;
  DnsTestServer dns;
  dns.answer(kName, "127.0.0.4", 0);
  auto cache = HostAddresses::create({serverAt(dns.address())}, std::chrono::seconds(0));
  Loop loop;
  ASSERT_THAT(resolve(*cache, loop, kName).addresses, ElementsAre("127.0.0.4"));
  dns.stop();
  EXPECT_THAT(resolve(*cache, loop, kName).addresses, ElementsAre("127.0.0.4"));
  ASSERT_TRUE(logs.waitFor("cannot resolve " + kName + ": "));
  ASSERT_TRUE(logs.waitFor("; keeping its last known addresses"));
  const Answer after = resolve(*cache, loop, kName);
  EXPECT_THAT(after.addresses, ElementsAre("127.0.0.4"));
  EXPECT_EQ(after.error, "");
}

struct FailureCase {
  std::string name;
  std::function<void(DnsTestServer&)> script;
  std::string error;
};

class HostAddressesFailureTest : public ::testing::TestWithParam<FailureCase> {};

// A name never resolved: every waiting request fails with the reason, and
// the next request asks again.
TEST_P(HostAddressesFailureTest, NameNeverResolvedFailsEveryWaitingRequest) {
  DnsTestServer dns;
  GetParam().script(dns);
  auto cache = HostAddresses::create({serverAt(dns.address())}, std::chrono::seconds(60));
  Loop loop;
  const Answer answer = resolve(*cache, loop, kName);
  EXPECT_THAT(answer.addresses, ::testing::IsEmpty());
  EXPECT_THAT(answer.error, HasSubstr(GetParam().error));
  const std::size_t asked = dns.questions(kName, 1);
  EXPECT_GE(asked, 1u);
  resolve(*cache, loop, kName);
  EXPECT_GT(dns.questions(kName, 1), asked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostAddressesFailureTest,
    ::testing::Values(FailureCase{"UnknownName", [](DnsTestServer&) {}, "Domain name not found"},
                      FailureCase{"SilentServer", [](DnsTestServer& dns) { dns.silent(true); },
                                  "Timeout while contacting DNS servers"}),
    [](const auto& info) { return info.param.name; });

TEST(HostAddressesTest, WithoutServersTheSystemsResolverIsAsked) {
  auto cache = HostAddresses::create({}, std::chrono::seconds(60));
  Loop loop;
  const Answer answer = resolve(*cache, loop, "localhost");
  EXPECT_EQ(answer.error, "");
  EXPECT_THAT(answer.addresses, ::testing::AnyOf(Contains("127.0.0.1"), Contains("::1")));
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::upstream
