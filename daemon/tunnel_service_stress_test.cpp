// Many threads issue overlapping Connect, Disconnect, Status and ImportConfig
// calls against a backend with small random delays (load, not ordering). The
// service must not deadlock, must keep its counters straight, and must settle
// on the newest operation's outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "testing/fake_backend.h"
#include "tunnel_service.h"

namespace vantelmoor::daemon {
namespace {

using namespace std::chrono_literals;

constexpr char kConfig[] = "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = 203.0.113.5:51820\n";

std::mt19937& rng() {
  thread_local std::mt19937 gen(std::random_device{}());
  return gen;
}
int roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng()); }
std::chrono::microseconds smallDelay() { return std::chrono::microseconds(roll(400)); }

// A backend that behaves like the real one as far as the service can tell:
// calls take a little while, a connect can be cancelled while it runs and a
// pending cancel refuses the next connect; some calls fail. It remembers the
// outcome of the last Connect or Disconnect call that ran.
class StressBackend final : public RuntimeBackend, public ConnectCanceler {
 public:
  enum class Last { kNone, kConnected, kConnectFailed, kDisconnected, kDisconnectFailed };

  bool available() const override { return true; }
  std::string name() const override { return "stress"; }
  std::string unavailableReason() const override { return "unused"; }

  RuntimeResult connect(const std::string&) override {
    std::unique_lock l(m_);
    if (canceled_) return {std::nullopt, fake::canceledError()};
    if (running_.exchange(true)) ++overlaps_;  // opMu must keep these apart
    cv_.wait_for(l, smallDelay(), [&] { return canceled_; });
    running_ = false;
    if (canceled_) {
      last_ = Last::kNone;  // (never the last word: a cancel comes from a newer operation)
      return {std::nullopt, fake::canceledError()};
    }
    if (roll(10) == 0) {
      last_ = Last::kConnectFailed;
      lastError_ = "connect failed " + std::to_string(++failures_);
      return {std::nullopt, Error::make(lastError_)};
    }
    last_ = Last::kConnected;
    return {fake::report("connected", "203.0.113.9:51820", "hs"), Error()};
  }

  Error disconnect(const std::string&) override {
    std::unique_lock l(m_);
    if (running_.exchange(true)) ++overlaps_;
    l.unlock();
    std::this_thread::sleep_for(smallDelay());
    l.lock();
    running_ = false;
    if (roll(10) == 0) {
      last_ = Last::kDisconnectFailed;
      lastError_ = "disconnect failed " + std::to_string(++failures_);
      return Error::make(lastError_);
    }
    last_ = Last::kDisconnected;
    return Error();
  }

  RuntimeResult queryStatus() override {
    std::this_thread::sleep_for(smallDelay() / 4);
    if (quiet_) return {};
    switch (roll(6)) {
      case 0:
        return fake::failure("status failed");
      case 1:
        return {fake::report("connected"), Error()};
      case 2:
        return {fake::report("disconnected", std::nullopt, "hs"), Error()};
      case 3:
        return {fake::report("up", "198.51.100.1:1"), Error()};
      default:
        return {};
    }
  }

  void cancelConnect() override {
    std::lock_guard l(m_);
    canceled_ = true;
    cv_.notify_all();
  }
  void resetCancel() override {
    std::lock_guard l(m_);
    canceled_ = false;
  }

  // While quiet, queryStatus reports nothing, so reads change no state.
  void beQuiet(bool quiet) { quiet_ = quiet; }
  Last last() const {
    std::lock_guard l(m_);
    return last_;
  }
  std::string lastError() const {
    std::lock_guard l(m_);
    return lastError_;
  }
  int overlaps() const {
    std::lock_guard l(m_);
    return overlaps_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool canceled_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> quiet_{true};
  Last last_ = Last::kNone;
  std::string lastError_;
  int failures_ = 0;
  int overlaps_ = 0;
};

bool wellFormed(const WireGuardStatus& s) {
  return isWireGuardState(s.state) && s.configLoaded && s.interfaceName == "vantelmoor" &&
         s.runtime == "stress" && (s.state != "error" || s.lastError.has_value());
}

// Runs `threads` threads, each making `rounds` random calls.
void hammer(TunnelService& svc, int threads, int rounds, bool withImports,
            std::atomic<int>& malformed) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        WireGuardStatus s;
        switch (roll(withImports ? 8 : 7)) {
          case 0:
          case 1:
          case 2:
            s = svc.connect();
            break;
          case 3:
          case 4:
          case 5:
            s = svc.disconnect();
            break;
          case 6:
            s = svc.status();
            break;
          default:
            s = svc.importConfig("office.conf", roll(4) == 0 ? "[Peer]" : kConfig);
            break;
        }
        if (!wellFormed(s)) ++malformed;
      }
    });
  }
  for (auto& th : pool) th.join();
}

TEST(ServiceStress, OverlappingOperationsSettleOnNewest) {
  fake::TempDir dir;
  auto backend = std::make_unique<StressBackend>();
  StressBackend* stress = backend.get();
  auto svc = TunnelService::create(dir.path(), "vantelmoor", fake::handOver(std::move(backend)));
  ASSERT_TRUE(svc->importConfig("office.conf", kConfig).configLoaded);

  std::atomic<int> malformed{0};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Everything at once, with a runtime whose reports change the record.
    stress->beQuiet(false);
    hammer(*svc, 8, 60, /*withImports=*/true, malformed);
    TunnelService::Counters c = svc->counters();
    EXPECT_EQ(c.pending, 0);
    EXPECT_FALSE(c.disconnecting);

    // Only operations and reads, with a runtime that reports nothing: the
    // record must end as the newest operation left it, which is the outcome
    // of the last backend call (the newest always runs last).
    stress->beQuiet(true);
    std::uint64_t intentBefore = svc->counters().intent;
    hammer(*svc, 8, 60, /*withImports=*/false, malformed);
    c = svc->counters();
    EXPECT_EQ(c.pending, 0);
    EXPECT_FALSE(c.disconnecting);
    EXPECT_GT(c.intent, intentBefore);
    WireGuardStatus s = svc->status();
    switch (stress->last()) {
      case StressBackend::Last::kConnected:
        EXPECT_EQ(s.state, "connected");
        EXPECT_EQ(s.lastError, std::nullopt);
        break;
      case StressBackend::Last::kDisconnected:
        EXPECT_EQ(s.state, "disconnected");
        EXPECT_EQ(s.lastError, std::nullopt);
        break;
      case StressBackend::Last::kConnectFailed:
      case StressBackend::Last::kDisconnectFailed:
        EXPECT_EQ(s.state, "error");
        EXPECT_EQ(s.lastError, stress->lastError());
        break;
      case StressBackend::Last::kNone:
        ADD_FAILURE() << "the newest operation's backend call was cancelled";
        break;
    }
  }
  EXPECT_EQ(malformed.load(), 0);
  EXPECT_EQ(stress->overlaps(), 0);
}

}  // namespace
}  // namespace vantelmoor::daemon
