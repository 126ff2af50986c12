// The DoH engine's timers against a clock the test moves: the engine runs
// on a loop the test thread turns, its connections go to real sockets on
// loopback, and every time-out, PING, backoff and probe is decided against
// the test's clock, so each happens when the test has moved the clock that
// far and never earlier (the engine's timers only wake it up to look).
#include "doh_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_addresses.h"
#include "testing/fault_relay.h"
#include "testing/h2_test_server.h"
#include "testing/resolver_harness.h"
#include "testing/test_certificate.h"
#include "tls_connection.h"
#include "upstream_selector.h"
#include "upstream_target.h"
#include "waiting_queue.h"

namespace vantelmoor::dnsproxy {
namespace {

namespace asio = boost::asio;
using testing::H2ServerScript;
using testing::H2TestServer;
using testing::ScopedEnv;
using testing::TempFile;
using testing::TestCertificate;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A clock that stands still until the test moves it.
class ManualClock {
 public:
  Clock::time_point now() const { return start_ + Clock::duration(offset_.load()); }
  void advance(Clock::duration by) { offset_.fetch_add(by.count()); }
  Now source() {
    return [this] { return now(); };
  }

 private:
  const Clock::time_point start_ = Clock::now();
  std::atomic<Clock::rep> offset_{0};
};

// A TCP listener on 127.0.0.1 on the test's loop that either keeps every
// connection open and never says a word (a host that black-holes TLS) or
// closes it at once; it notes the test clock's time of every accept.
class Listener {
 public:
  enum class Mode { kSilent, kCloseAtOnce };
  Listener(asio::io_context& ioc, const ManualClock& clock, Mode mode)
      : acceptor_(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        clock_(clock),
        mode_(mode) {
    acceptNext();
  }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/dns-query";
  }
  const std::vector<Clock::time_point>& accepted() const { return accepted_; }

 private:
  void acceptNext() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;
      accepted_.push_back(clock_.now());
      if (mode_ == Mode::kSilent) kept_.push_back(std::move(s));
      acceptNext();
    });
  }

  asio::ip::tcp::acceptor acceptor_;
  const ManualClock& clock_;
  const Mode mode_;
  std::vector<Clock::time_point> accepted_;
  std::vector<asio::ip::tcp::socket> kept_;
};

class DoHEngineClockTest : public ::testing::Test {
 protected:
  ~DoHEngineClockTest() override {
    if (engine_) {
      engine_->release();
      for (int i = 0; i < 100 && ioc_->poll() > 0; ++i) {
      }
      engine_.reset();
    }
  }

  // An engine on the test's loop for `endpoints` (the primary first).
  void makeEngine(std::vector<std::string> endpoints, ConnectionHealth health = {}) {
    selector_ = std::make_shared<UpstreamSelector>(std::move(endpoints), health.reconnectFirst,
                                                   health.reconnectMax, health.twoDeathsWithin,
                                                   clock_.source());
    auto addresses = upstream::HostAddresses::create({}, health.minAddressTtl, clock_.source());
    engine_ = std::make_shared<DoHResolver::Engine>(selector_, kRequestTimeout, 1, health,
                                                    UpstreamOptions{}, std::move(addresses), ioc_,
                                                    clock_.source());
  }

  // Sends `text`; the result lands in the returned slot.
  std::shared_ptr<std::optional<QueryResult>> send(const std::string& text) {
    auto result = std::make_shared<std::optional<QueryResult>>();
    engine_->submit(Bytes(text.begin(), text.end()),
                    [result](QueryResult r) { *result = std::move(r); });
    return result;
  }

  // Turns the loop, moving the clock by `step` at each turn (0: the clock
  // stands still), until `done` holds; false once `maxSimulated` of the
  // clock has passed without it (or, for a clock standing still, only a
  // hang reaches the harness's guard). The engine sees time pass only
  // through the clock: what it does depends on how far the test moved it,
  // not on how fast the turns go.
  bool runUntil(const std::function<bool()>& done, Clock::duration step,
                Clock::duration maxSimulated = 10s) {
    const Clock::time_point until = clock_.now() + maxSimulated;
    const Clock::time_point hang = Clock::now() + testing::kHarnessHangGuard;
    while (!done()) {
      if (clock_.now() >= until || Clock::now() >= hang) return false;
      clock_.advance(step);
      ioc_->run_one_for(50ms);
      while (ioc_->poll_one() > 0) {
      }
    }
    return true;
  }

  static std::string text(const std::optional<QueryResult>& result) {
    if (!result) return "(pending)";
    if (result->error) return "error: " + result->error->payload;
    return std::string(result->answer->begin(), result->answer->end());
  }

  static constexpr double kRequestTimeout = 1.0;  // 2 s for the whole exchange

  TestCertificate certificate_ = testing::makeSelfSignedCertificate();
  TempFile trustFile_{certificate_.certificatePem};
  ScopedEnv trust_{"SSL_CERT_FILE", trustFile_.path()};
  testing::LogCapture logs_;
  ManualClock clock_;
  std::shared_ptr<asio::io_context> ioc_ = std::make_shared<asio::io_context>(1);
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_->get_executor()};
  std::shared_ptr<UpstreamSelector> selector_;
  std::shared_ptr<DoHResolver::Engine> engine_;
};

// After a failed connect the next waits out the backoff on the clock (at
// least the first delay less its jitter), then goes, and fails the waiting
// query with the same reason.
TEST_F(DoHEngineClockTest, AFailedConnectIsRetriedOnlyAfterItsBackoff) {
  Listener refusing(*ioc_, clock_, Listener::Mode::kCloseAtOnce);
  ConnectionHealth health;
  health.reconnectFirst = 1000ms;
  health.reconnectMax = 1000ms;
  makeEngine({refusing.url()}, health);

  const auto first = send("q0");
  ASSERT_TRUE(runUntil([&] { return first->has_value(); }, 0ms));
  ASSERT_TRUE((*first)->error) << text(*first);
  const Clock::time_point failedAt = clock_.now();
  const auto second = send("q1");
  ASSERT_TRUE(runUntil([&] { return second->has_value(); }, 20ms));

  ASSERT_EQ(refusing.accepted().size(), 2u);
  EXPECT_GE(refusing.accepted()[1] - failedAt, 800ms);  // 1 s less 20 % jitter
  EXPECT_LE(refusing.accepted()[1] - failedAt, 1000ms + 5 * 20ms);
  EXPECT_EQ(text(*second), text(*first));
}

// A connection that goes silent with a request in flight (every byte
// dropped on the way, no FIN, no RST) gets a PING after the silence and is
// retired once the PING goes unanswered: the query goes again on a new
// connection and is answered well before the time-out of a silence (1 s)
// would have failed it.
TEST_F(DoHEngineClockTest, ASilentConnectionIsPingedRetiredAndItsQuerySentAgain) {
  H2TestServer server(certificate_, H2ServerScript{});
  testing::FaultRelay relay(server.port());
  makeEngine({"https://127.0.0.1:" + std::to_string(relay.port()) + "/dns-query"});
  const auto first = send("q0");
  ASSERT_TRUE(runUntil([&] { return first->has_value(); }, 0ms));
  ASSERT_EQ(text(*first), "answer:q0");

  relay.blackHoleOpenConnections();
  const Clock::time_point sentAt = clock_.now();
  const auto second = send("q1");
  ASSERT_TRUE(runUntil([&] { return second->has_value(); }, 10ms));

  EXPECT_EQ(text(*second), "answer:q1");
  EXPECT_EQ(relay.accepted(), 2u);
  // A PING after 150 ms of silence, retired 150 ms later (the round trip
  // on this clock is nil): far under the 1 s that fails a silent one.
  EXPECT_LT(clock_.now() - sentAt, 600ms);
}

// While a fallback is in use the primary is probed, and a probe to a host
// that accepts TCP and never completes TLS ends at the connect time-out
// although no exchange is in flight (the time-outs run for the probe too);
// the next probe follows after its backoff.
TEST_F(DoHEngineClockTest, AProbeOfASilentPrimaryTimesOutWithoutExchanges) {
  Listener silentPrimary(*ioc_, clock_, Listener::Mode::kSilent);
  H2TestServer fallback(certificate_, H2ServerScript{});
  ConnectionHealth health;
  health.reconnectFirst = 100ms;
  health.reconnectMax = 400ms;
  makeEngine({silentPrimary.url(), fallback.url()}, health);

  // The primary's connect times out (1 s) and the query goes to the fallback.
  const auto result = send("q0");
  ASSERT_TRUE(runUntil([&] { return silentPrimary.accepted().size() == 1; }, 0ms));
  clock_.advance(1100ms);
  ASSERT_TRUE(runUntil([&] { return result->has_value(); }, 0ms));
  EXPECT_EQ(text(*result), "answer:q0");
  EXPECT_EQ(selector_->current(), 1u);
  ASSERT_EQ(silentPrimary.accepted().size(), 1u);

  // The first probe goes after its backoff (at most 120 ms) and hangs
  // with no exchange on the engine; only its time-out lets a second come.
  clock_.advance(500ms);
  ASSERT_TRUE(runUntil([&] { return silentPrimary.accepted().size() == 2; }, 0ms));
  ASSERT_TRUE(runUntil([&] { return silentPrimary.accepted().size() == 3; }, 50ms));
  EXPECT_GE(silentPrimary.accepted()[2] - silentPrimary.accepted()[1], 1000ms);
  EXPECT_EQ(selector_->current(), 1u);
}

// What a connection the engine does not list (any more) reports changes
// nothing: no backoff, no switch, and the next query goes as usual.
TEST_F(DoHEngineClockTest, ReportsOfAConnectionNotListedAreIgnored) {
  H2TestServer server(certificate_, H2ServerScript{});
  makeEngine({server.url()});
  const upstream::Target target{"127.0.0.1", "1", "127.0.0.1:1", "/", true};
  const ConnectionHealth health;
  auto stranger = std::make_shared<upstream::TlsConnection>(
      *ioc_, nullptr, target, *engine_, *engine_, 1s, "1 s", health, nullptr, clock_.source());

  engine_->pass(*stranger);
  engine_->closed(*stranger, "connection refused", false);
  const auto result = send("q0");
  ASSERT_TRUE(runUntil([&] { return result->has_value(); }, 0ms));

  EXPECT_EQ(text(*result), "answer:q0");
  EXPECT_EQ(server.connectionsAccepted(), 1u);
}

// The waiting line is not in order of deadlines: an exchange sent again
// stands first whatever its age, and one behind it expires on time.
TEST(WaitingQueueTest, ExpiresEveryExchangePastItsDeadlineWhereverItStands) {
  const Clock::time_point now = Clock::now();
  upstream::Exchange young;
  young.deadline = now + 1s;
  upstream::Exchange old;
  old.deadline = now - 1ms;
  upstream::Exchange due;
  due.deadline = now;
  upstream::WaitingQueue queue;
  queue.pushBack(old);
  queue.pushBack(due);
  queue.pushFront(young);  // sent again

  EXPECT_EQ(queue.takeExpired(now), (std::vector<upstream::Exchange*>{&old, &due}));
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(&queue.front(), &young);
  EXPECT_TRUE(queue.takeExpired(now).empty());
}

// Where an engine sends, from its URL, or why it cannot.
TEST(UpstreamTargetTest, SplitsAUrlIntoWhereToConnectAndWhatToAskFor) {
  struct Case {
    std::string url;
    std::string target;  // host|port|authority|path|address, or "!" and the problem
  };
  const Case cases[] = {
      {"https://dns.example/dns-query", "dns.example|443|dns.example|/dns-query|0"},
      {"https://[::1]:8443/a/../dns-query?x=1&y", "::1|8443|[::1]:8443|/dns-query?x=1&y|1"},
      {"https://127.0.0.1", "127.0.0.1|443|127.0.0.1|/|1"},
      {"http://dns.example/dns-query", "!unsupported URL scheme \"http\" (only https)"},
      {"dns.example/dns-query", "!invalid resolver URL"},
  };
  for (const Case& c : cases) {
    std::string problem;
    const std::optional<upstream::Target> target = upstream::parseTarget(c.url, problem);
    const std::string got = target
                                ? target->host + "|" + target->port + "|" + target->authority +
                                      "|" + target->path + "|" + (target->hostIsAddress ? "1" : "0")
                                : "!" + problem;
    EXPECT_EQ(got, c.target) << c.url;
  }
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
