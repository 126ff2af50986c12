// Connect and disconnect: admission, outcomes, and overlapping requests.
// Overlaps are lined up with the fake backend's gates and events, never with
// sleeps: a test waits until an operation is inside the backend (or has
// begun), acts, then releases it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "testing/fake_backend.h"
#include "tunnel_service.h"

namespace vantelmoor::daemon {
namespace {

using fake::FakeBackend;
using fake::FakeBackendCore;
using fake::LogCapture;
using fake::Op;
using fake::report;
using fake::TempDir;
using fake::withReport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr char kConfig[] = "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = 203.0.113.5:51820\n";
constexpr char kConfigEndpoint[] = "203.0.113.5:51820";

// A service over a fake backend, with a config imported (unless told not to)
// and the daemon's log captured.
struct Rig {
  explicit Rig(bool withCanceler = true, bool available = true, bool importConfig = true) {
    std::unique_ptr<FakeBackendCore> backend;
    if (withCanceler) {
      backend = std::make_unique<FakeBackend>(available, "Runtime is gone.");
    } else {
      backend = std::make_unique<FakeBackendCore>(available, "Runtime is gone.");
    }
    fake = backend.get();
    svc = TunnelService::create(dir.path(), "vantelmoor", fake::handOver(std::move(backend)));
    if (importConfig) {
      WireGuardStatus s = svc->importConfig("office.conf", kConfig);
      EXPECT_TRUE(s.configLoaded);
    }
  }

  std::future<WireGuardStatus> connect() {
    return std::async(std::launch::async, [this] { return svc->connect(); });
  }
  std::future<WireGuardStatus> disconnect() {
    return std::async(std::launch::async, [this] { return svc->disconnect(); });
  }

  // Starts a Connect and returns once it has taken its number: it asks
  // available() under mu right before beginning, and counters() takes mu
  // only after the connect has let go of it.
  std::future<WireGuardStatus> connectAndWaitBegun() {
    int asked = fake->availableCalls();
    auto f = connect();
    fake->waitAvailableCalls(asked + 1);
    svc->counters();
    return f;
  }
  // Starts a Disconnect and returns once it has begun and called cancelConnect.
  std::future<WireGuardStatus> disconnectAndWaitBegun() {
    int cancels = fake->cancelCalls();
    auto f = disconnect();
    fake->waitCancelCalls(cancels + 1);
    svc->counters();
    return f;
  }
  // Puts a state word into the record through a status read (no operation).
  void runtimeSays(const char* word) {
    fake->push(Op::kQuery, withReport(report(word)));
    ASSERT_EQ(svc->status().state, word);
  }

  void expectCounters(std::uint64_t intent, std::int64_t pending, bool disconnecting) {
    TunnelService::Counters c = svc->counters();
    EXPECT_EQ(c.intent, intent);
    EXPECT_EQ(c.pending, pending);
    EXPECT_EQ(c.disconnecting, disconnecting);
  }

  TempDir dir;
  LogCapture log;
  FakeBackendCore* fake = nullptr;
  std::unique_ptr<TunnelService> svc;
};

// Waits until the wall clock has moved past t (for measuredAt checks only).
void waitForClockPast(std::int64_t t) {
  while (nowMillis() <= t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- single operations ----

TEST(Connect, SucceedsAndMergesReport) {
  Rig r;
  r.fake->setDefault(Op::kConnect, withReport(report("connected", std::nullopt, "hs")));
  WireGuardStatus s = r.svc->connect();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.endpoint, kConfigEndpoint);  // no endpoint reported: the config's stays
  EXPECT_EQ(s.latestHandshakeAt, "hs");
  EXPECT_EQ(s.lastError, std::nullopt);
  EXPECT_THAT(r.fake->configPaths(), ElementsAre(r.svc->configPath()));
  EXPECT_EQ(r.fake->resetCalls(), 1);
  r.expectCounters(1, 0, false);
  EXPECT_THAT(r.log.lines(), IsEmpty());
}

struct ReportCase {
  const char* label;
  RuntimeResult connectResult;
  RuntimeResult refreshResult;  // used only when the connect reports nothing
  const char* state;
  std::optional<std::string> endpoint;
  std::optional<std::string> handshake;
  int queries;  // queryStatus calls made by the connect
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.label; }

class ConnectReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ConnectReports, RecordTakesReport) {
  const ReportCase& c = GetParam();
  Rig r;
  r.fake->push(Op::kConnect, c.connectResult);
  r.fake->push(Op::kQuery, c.refreshResult);
  int queries = r.fake->entered(Op::kQuery);
  WireGuardStatus s = r.svc->connect();
  EXPECT_EQ(s.state, c.state);
  EXPECT_EQ(s.endpoint, c.endpoint);
  EXPECT_EQ(s.latestHandshakeAt, c.handshake);
  EXPECT_EQ(s.lastError, std::nullopt);
  EXPECT_EQ(r.fake->entered(Op::kQuery) - queries, c.queries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectReports,
    ::testing::Values(
        ReportCase{"OtherStateWordTaken",
                   withReport(report("disconnected", "e:1", "hs")),
                   {},
                   "disconnected",
                   "e:1",
                   "hs",
                   0},
        ReportCase{"UnknownWordLeavesConnected",
                   withReport(report("up", "e:1")),
                   {},
                   "connected",
                   "e:1",
                   std::nullopt,
                   0},
        ReportCase{"WrongCaseWordLeavesConnected",
                   withReport(report("Connected")),
                   {},
                   "connected",
                   kConfigEndpoint,
                   std::nullopt,
                   0},
        ReportCase{"NoReportRefreshes",
                   {},
                   withReport(report("connecting", "r:2", "rhs")),
                   "connecting",
                   "r:2",
                   "rhs",
                   1},
        ReportCase{
            "NoReportRefreshSaysNothing", {}, {}, "connected", kConfigEndpoint, std::nullopt, 1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Connect, FailureShowsErrorWithoutRefresh) {
  Rig r;
  r.fake->setDefault(Op::kConnect, withReport(report("connected", "e:1", "hs")));
  ASSERT_EQ(r.svc->connect().state, "connected");
  ASSERT_EQ(r.svc->disconnect().state, "disconnected");  // keeps endpoint e:1
  r.fake->push(Op::kConnect,
               fake::failure("VantelmoorNetworkHost connect failed: exit status 1: no"));
  int queries = r.fake->entered(Op::kQuery);
  WireGuardStatus s = r.svc->connect();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, "VantelmoorNetworkHost connect failed: exit status 1: no");
  EXPECT_EQ(s.endpoint, "e:1");
  EXPECT_EQ(r.fake->entered(Op::kQuery), queries);
  r.expectCounters(3, 0, false);
}

TEST(Connect, WithoutConfigIsRefusedWithoutRefresh) {
  Rig r(true, true, /*importConfig=*/false);
  int queries = r.fake->entered(Op::kQuery);
  int asked = r.fake->availableCalls();
  std::int64_t before = nowMillis();
  WireGuardStatus s = r.svc->connect();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.lastError, "WireGuard config is not ready yet.");
  EXPECT_GE(s.measuredAt, before);
  EXPECT_EQ(r.fake->entered(Op::kQuery), queries);
  EXPECT_EQ(r.fake->availableCalls(), asked);
  EXPECT_EQ(r.fake->entered(Op::kConnect), 0);
  r.expectCounters(0, 0, false);
}

TEST(Connect, WhenConnectedAndIdleOnlyRefreshes) {
  Rig r;
  r.runtimeSays("connected");
  int queries = r.fake->entered(Op::kQuery);
  WireGuardStatus s = r.svc->connect();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(r.fake->entered(Op::kQuery), queries + 1);
  EXPECT_EQ(r.fake->entered(Op::kConnect), 0);
  EXPECT_EQ(r.fake->resetCalls(), 0);
  r.expectCounters(0, 0, false);
}

TEST(Connect, UnavailableRuntimeIsRefused) {
  Rig r(true, /*available=*/false);
  WireGuardStatus s = r.svc->connect();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, "Runtime is gone.");
  EXPECT_EQ(r.fake->entered(Op::kConnect), 0);
  r.expectCounters(0, 0, false);
}

// A merged report does not stamp measuredAt; a refresh does.
TEST(Connect, MeasuredAtStampedAtBeginUnlessRefreshed) {
  for (bool withReportResult : {true, false}) {
    SCOPED_TRACE(withReportResult);
    Rig r;
    r.fake->hold(Op::kConnect);
    std::int64_t t0 = nowMillis();
    auto c = r.connect();
    r.fake->waitWaiting(Op::kConnect);
    std::int64_t t1 = nowMillis();
    waitForClockPast(t1);
    r.fake->release(Op::kConnect,
                    withReportResult ? withReport(report("connected")) : RuntimeResult{});
    WireGuardStatus s = c.get();
    EXPECT_EQ(s.state, "connected");
    if (withReportResult) {
      EXPECT_GE(s.measuredAt, t0);
      EXPECT_LE(s.measuredAt, t1);
    } else {
      EXPECT_GT(s.measuredAt, t1);
    }
  }
}

TEST(Disconnect, SucceedsClearsHandshakeKeepsEndpoint) {
  Rig r;
  r.fake->setDefault(Op::kConnect, withReport(report("connected", "e:1", "hs")));
  ASSERT_EQ(r.svc->connect().latestHandshakeAt, "hs");
  WireGuardStatus s = r.svc->disconnect();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.latestHandshakeAt, std::nullopt);
  EXPECT_EQ(s.lastError, std::nullopt);
  EXPECT_EQ(s.endpoint, "e:1");
  EXPECT_EQ(r.fake->entered(Op::kDisconnect), 1);
  EXPECT_EQ(r.fake->cancelCalls(), 1);
  r.expectCounters(2, 0, false);
}

TEST(Disconnect, RefreshAfterSuccessMayAdoptRuntimeState) {
  Rig r;
  r.runtimeSays("connected");
  r.fake->push(Op::kQuery, withReport(report("connecting")));
  EXPECT_EQ(r.svc->disconnect().state, "connecting");
}

TEST(Disconnect, FailureShowsError) {
  Rig r;
  r.runtimeSays("connected");
  r.fake->push(Op::kDisconnect, fake::failure("disconnect failed: busy"));
  WireGuardStatus s = r.svc->disconnect();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, "disconnect failed: busy");
  r.expectCounters(1, 0, false);
}

TEST(Disconnect, WhenDisconnectedAndIdleOnlyRefreshes) {
  Rig r;
  int queries = r.fake->entered(Op::kQuery);
  WireGuardStatus s = r.svc->disconnect();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(r.fake->entered(Op::kQuery), queries + 1);
  EXPECT_EQ(r.fake->entered(Op::kDisconnect), 0);
  EXPECT_EQ(r.fake->cancelCalls(), 0);
  r.expectCounters(0, 0, false);
}

TEST(Disconnect, InErrorRunsTheBackend) {
  Rig r;
  r.fake->push(Op::kQuery, fake::failure("status failed"));
  ASSERT_EQ(r.svc->status().state, "error");
  WireGuardStatus s = r.svc->disconnect();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(r.fake->entered(Op::kDisconnect), 1);
  r.expectCounters(1, 0, false);
}

TEST(Disconnect, UnavailableRuntimeBeginsAndFails) {
  Rig r(true, /*available=*/false);
  ASSERT_EQ(r.svc->importConfig("x", "").state, "error");  // any state but "disconnected"
  WireGuardStatus s = r.svc->disconnect();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, "Runtime is gone.");
  r.expectCounters(1, 0, false);
}

TEST(Disconnect, LeftoverCancelRequestIsClearedByNextConnect) {
  Rig r;
  r.runtimeSays("connected");
  ASSERT_EQ(r.svc->disconnect().state, "disconnected");
  EXPECT_TRUE(r.fake->canceled());  // no connect was running to consume it
  r.fake->setDefault(Op::kConnect, withReport(report("connected")));
  WireGuardStatus s = r.svc->connect();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(r.fake->refusedConnects(), 0);
  EXPECT_EQ(r.fake->entered(Op::kConnect), 1);
  r.expectCounters(2, 0, false);
}

TEST(Operations, WorkWithoutCanceler) {
  Rig r(/*withCanceler=*/false);
  r.fake->setDefault(Op::kConnect, withReport(report("connected")));
  EXPECT_EQ(r.svc->connect().state, "connected");
  EXPECT_EQ(r.svc->disconnect().state, "disconnected");
  r.expectCounters(2, 0, false);
}

// ---- overlapping operations ----

// Connect 1 runs; disconnect 2 cancels it and then runs itself.
TEST(Overlap, DisconnectCancelsRunningConnect) {
  Rig r;
  r.fake->hold(Op::kConnect);
  r.fake->hold(Op::kDisconnect);
  auto c1 = r.connect();
  r.fake->waitWaiting(Op::kConnect);
  r.expectCounters(1, 1, false);

  auto d2 = r.disconnect();
  // The cancel ends connect 1, whose result is discarded.
  WireGuardStatus s1 = c1.get();
  EXPECT_EQ(s1.state, "disconnecting");
  EXPECT_THAT(r.log.lines(),
              ElementsAre("wireguard: connect 1 superseded by 2, result discarded (err=connect "
                          "canceled)"));

  r.fake->waitWaiting(Op::kDisconnect);
  r.expectCounters(2, 1, true);
  // Meanwhile status reads answer "disconnecting" without asking the runtime,
  // and an import goes through.
  int queries = r.fake->entered(Op::kQuery);
  EXPECT_EQ(r.svc->status().state, "disconnecting");
  WireGuardStatus imported = r.svc->importConfig("new.conf", kConfig);
  EXPECT_EQ(imported.state, "disconnecting");
  EXPECT_EQ(imported.configName, "new");
  EXPECT_EQ(imported.lastError, std::nullopt);
  EXPECT_EQ(r.fake->entered(Op::kQuery), queries);

  r.fake->release(Op::kDisconnect);
  WireGuardStatus s2 = d2.get();
  EXPECT_EQ(s2.state, "disconnected");
  EXPECT_EQ(s2.lastError, std::nullopt);
  r.expectCounters(2, 0, false);
  EXPECT_EQ(r.fake->entered(Op::kConnect), 1);
  EXPECT_EQ(r.fake->entered(Op::kDisconnect), 1);
  EXPECT_EQ(r.log.lines().size(), 1u);
}

// Connect 2 does not cancel connect 1; it waits, and its own result lands.
TEST(Overlap, SecondConnectWaitsAndWins) {
  Rig r;
  r.fake->hold(Op::kConnect);
  auto c1 = r.connect();
  r.fake->waitWaiting(Op::kConnect);
  auto c2 = r.connectAndWaitBegun();
  r.expectCounters(2, 2, false);

  r.fake->release(Op::kConnect, withReport(report("connected", "one:1")));
  WireGuardStatus s1 = c1.get();
  EXPECT_EQ(s1.state, "connecting");
  EXPECT_THAT(r.log.lines(),
              ElementsAre("wireguard: connect 1 superseded by 2, result discarded (err=<nil>)"));

  r.fake->release(Op::kConnect, withReport(report("connected", "two:2", "hs2")));
  WireGuardStatus s2 = c2.get();
  EXPECT_EQ(s2.state, "connected");
  EXPECT_EQ(s2.endpoint, "two:2");
  EXPECT_EQ(s2.latestHandshakeAt, "hs2");
  EXPECT_EQ(r.fake->entered(Op::kConnect), 2);
  EXPECT_EQ(r.fake->cancelCalls(), 0);
  EXPECT_EQ(r.fake->resetCalls(), 2);
  r.expectCounters(2, 0, false);
  EXPECT_EQ(r.log.lines().size(), 1u);
}

// Connect 1 runs, connect 2 waits, disconnect 3 arrives: only connect 1 and
// disconnect 3 reach the backend, whichever order 2 and 3 take the lock in.
TEST(Overlap, DisconnectSupersedesRunningAndWaitingConnects) {
  Rig r;
  r.fake->hold(Op::kConnect);
  auto c1 = r.connect();
  r.fake->waitWaiting(Op::kConnect);
  auto c2 = r.connectAndWaitBegun();
  auto d3 = r.disconnect();  // cancels connect 1

  c1.get();
  c2.get();
  WireGuardStatus s3 = d3.get();
  EXPECT_EQ(s3.state, "disconnected");
  EXPECT_EQ(r.svc->status().state, "disconnected");
  EXPECT_THAT(r.log.lines(),
              UnorderedElementsAre(
                  "wireguard: connect 1 superseded by 3, result discarded (err=connect canceled)",
                  "wireguard: connect 2 superseded before it started"));
  EXPECT_EQ(r.fake->entered(Op::kConnect), 1);
  EXPECT_EQ(r.fake->entered(Op::kDisconnect), 1);
  r.expectCounters(3, 0, false);
}

// Disconnect 1 runs and is not cancelled by connect 2; its error (if any) is
// only logged.
TEST(Overlap, ConnectDuringDisconnectDiscardsIt) {
  for (bool withCanceler : {true, false}) {
    for (bool fails : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "canceler " << withCanceler << " fails " << fails);
      Rig r(withCanceler);
      r.runtimeSays("connected");
      r.fake->hold(Op::kDisconnect);
      r.fake->hold(Op::kConnect);
      auto d1 = r.disconnect();
      r.fake->waitWaiting(Op::kDisconnect);
      r.expectCounters(1, 1, true);
      auto c2 = r.connectAndWaitBegun();
      r.expectCounters(2, 2, false);  // connect 2 cleared the flag when it began

      r.fake->release(Op::kDisconnect,
                      fails ? fake::failure("disconnect failed: boom") : RuntimeResult{});
      WireGuardStatus s1 = d1.get();
      EXPECT_EQ(s1.state, "connecting");
      if (fails) {
        EXPECT_THAT(r.log.lines(),
                    ElementsAre("wireguard: disconnect 1 superseded by 2, error discarded: "
                                "disconnect failed: boom"));
      } else {
        EXPECT_THAT(r.log.lines(), IsEmpty());
      }

      r.fake->release(Op::kConnect, withReport(report("connected")));
      EXPECT_EQ(c2.get().state, "connected");
      r.expectCounters(2, 0, false);
    }
  }
}

// Connect 1 is slow to die after disconnect 2 cancelled it; connect 3 begins
// before disconnect 2 gets the operation lock, so disconnect 2 never runs.
TEST(Overlap, DisconnectSupersededBeforeItRan) {
  Rig r;
  auto* fake = static_cast<FakeBackend*>(r.fake);
  fake->hold(Op::kConnect);
  fake->setCancelWakes(false);
  fake->setDefault(Op::kConnect, withReport(report("connected", "three:3")));
  auto c1 = r.connect();
  fake->waitWaiting(Op::kConnect);
  auto d2 = r.disconnectAndWaitBegun();
  auto c3 = r.connectAndWaitBegun();
  r.expectCounters(3, 3, false);

  fake->hold(Op::kConnect, false);  // connect 3 runs straight through
  fake->release(Op::kConnect);      // connect 1 returns, cancelled
  c1.get();
  d2.get();
  WireGuardStatus s3 = c3.get();
  EXPECT_EQ(s3.state, "connected");
  EXPECT_EQ(s3.endpoint, "three:3");
  EXPECT_EQ(r.svc->status().state, "connected");
  EXPECT_THAT(r.log.lines(),
              UnorderedElementsAre(
                  "wireguard: connect 1 superseded by 3, result discarded (err=connect canceled)",
                  "wireguard: disconnect 2 superseded by 3 before it ran"));
  EXPECT_EQ(fake->entered(Op::kDisconnect), 0);
  EXPECT_EQ(fake->entered(Op::kConnect), 2);
  EXPECT_EQ(fake->refusedConnects(), 0);
  r.expectCounters(3, 0, false);
}

// A refresh that copied "connected" from the runtime while a connect is
// pending does not cut a new connect short.
TEST(Overlap, ConnectedFromRefreshWhilePendingDoesNotShortCut) {
  Rig r;
  r.fake->hold(Op::kConnect);
  auto c1 = r.connect();
  r.fake->waitWaiting(Op::kConnect);
  r.runtimeSays("connected");
  auto c2 = r.connectAndWaitBegun();
  r.expectCounters(2, 2, false);
  r.fake->release(Op::kConnect, withReport(report("connected")));
  r.fake->release(Op::kConnect, withReport(report("connected", "two:2")));
  c1.get();
  EXPECT_EQ(c2.get().endpoint, "two:2");
  EXPECT_EQ(r.fake->entered(Op::kConnect), 2);
  r.expectCounters(2, 0, false);
}

// A disconnect that arrives while the record already says "disconnected" (as
// copied by a refresh) but a connect is pending still runs.
TEST(Overlap, DisconnectedFromRefreshWhilePendingDoesNotShortCut) {
  Rig r;
  r.fake->hold(Op::kConnect);
  auto c1 = r.connect();
  r.fake->waitWaiting(Op::kConnect);
  r.runtimeSays("disconnected");
  auto d2 = r.disconnect();
  c1.get();  // cancelled
  EXPECT_EQ(d2.get().state, "disconnected");
  EXPECT_EQ(r.fake->entered(Op::kDisconnect), 1);
  r.expectCounters(2, 0, false);
}

}  // namespace
}  // namespace vantelmoor::daemon
