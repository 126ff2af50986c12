// A controllable runtime backend for the service's tests.
//
// Every call is counted. A "held" operation blocks each call inside the
// backend until the test releases it, which lets a test line up overlapping
// connects and disconnects without sleeping: it waits for an event ("a
// connect is waiting inside the backend", "cancelConnect was called"), acts,
// then releases the call with the result it wants.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger.h"
#include "status.h"
#include "testing/temp_path.h"

namespace vantelmoor::daemon::fake {

enum class Op { kConnect = 0, kDisconnect = 1, kQuery = 2 };

// The error a cancelled Connect of this fake returns ("connect canceled").
inline const Error& canceledError() {
  static const Error kErr = Error::make("connect canceled");
  return kErr;
}

inline RuntimeStatus report(std::optional<std::string> state,
                            std::optional<std::string> endpoint = std::nullopt,
                            std::optional<std::string> handshake = std::nullopt) {
  return RuntimeStatus{std::move(state), std::move(endpoint), std::move(handshake)};
}
inline RuntimeResult withReport(RuntimeStatus status) { return {std::move(status), Error()}; }
inline RuntimeResult failure(std::string text) {
  return {std::nullopt, Error::make(std::move(text))};
}
inline RuntimeResult nothing() { return {}; }

// Implements RuntimeBackend only; FakeBackend below adds ConnectCanceler.
// All members are safe to call from any thread. The fake's mutex is taken
// innermost (never while waiting for anything of the service).
class FakeBackendCore : public RuntimeBackend {
 public:
  explicit FakeBackendCore(bool available = true,
                           std::string unavailableReason = "Test runtime is unavailable.")
      : available_(available), reason_(std::move(unavailableReason)) {}

  // ---- RuntimeBackend ----
  bool available() const override {
    std::lock_guard l(m_);
    ++availableCalls_;
    cv_.notify_all();
    return available_;
  }
  std::string name() const override { return "fake"; }
  std::string unavailableReason() const override { return reason_; }

  RuntimeResult connect(const std::string& configPath) override {
    if (onCall_) onCall_(Op::kConnect);
    std::unique_lock l(m_);
    if (!available_) return failure(reason_);
    if (canceled_) {  // a cancel request is pending: refuse, run nothing
      ++refusedConnects_;
      cv_.notify_all();
      return {std::nullopt, canceledError()};
    }
    configPaths_.push_back(configPath);
    RuntimeResult r = run(l, Op::kConnect);
    // Like the real backend: cancelled by now means cancelled, whatever ran.
    if (canceled_) return {std::nullopt, canceledError()};
    return r;
  }

  Error disconnect(const std::string& configPath) override {
    if (onCall_) onCall_(Op::kDisconnect);
    std::unique_lock l(m_);
    if (!available_) return Error::make(reason_);
    configPaths_.push_back(configPath);
    return run(l, Op::kDisconnect).err;
  }

  RuntimeResult queryStatus() override {
    if (onCall_) onCall_(Op::kQuery);
    std::unique_lock l(m_);
    if (!available_) return failure(reason_);
    return run(l, Op::kQuery);
  }

  // ---- test controls ----

  // While held, calls of op wait inside the backend until released.
  void hold(Op op, bool held = true) {
    std::lock_guard l(m_);
    held_[index(op)] = held;
  }
  // Result for the next call of op that is not given one by release();
  // queued results are used in order, then the default.
  void push(Op op, RuntimeResult result) {
    std::lock_guard l(m_);
    queued_[index(op)].push_back(std::move(result));
  }
  void setDefault(Op op, RuntimeResult result) {
    std::lock_guard l(m_);
    default_[index(op)] = std::move(result);
  }
  // Waits until a held call of op is waiting, then lets the oldest one return
  // with result (or the queued/default result).
  void release(Op op, std::optional<RuntimeResult> result = std::nullopt) {
    std::unique_lock l(m_);
    auto& waiting = waiting_[index(op)];
    cv_.wait(l, [&] { return !waiting.empty(); });
    Waiter* w = waiting.front();
    waiting.pop_front();
    w->released = true;
    w->result = std::move(result);
    cv_.notify_all();
  }
  // Whether a held Connect ends at once when cancelConnect is called (true,
  // like a killed helper) or only when released (a helper slow to die).
  void setCancelWakes(bool wakes) {
    std::lock_guard l(m_);
    cancelWakes_ = wakes;
  }
  // Called at the start of Connect, Disconnect and queryStatus, outside the
  // fake's lock. Set before the service is shared.
  void setOnCall(std::function<void(Op)> f) { onCall_ = std::move(f); }

  // Events.
  void waitWaiting(Op op, int count = 1) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return static_cast<int>(waiting_[index(op)].size()) >= count; });
  }
  void waitEntered(Op op, int count) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return entered_[index(op)] >= count; });
  }
  void waitAvailableCalls(int count) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return availableCalls_ >= count; });
  }
  void waitCancelCalls(int count) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return cancelCalls_ >= count; });
  }

  // Counters.
  int entered(Op op) const {
    std::lock_guard l(m_);
    return entered_[index(op)];
  }
  int availableCalls() const {
    std::lock_guard l(m_);
    return availableCalls_;
  }
  int cancelCalls() const {
    std::lock_guard l(m_);
    return cancelCalls_;
  }
  int resetCalls() const {
    std::lock_guard l(m_);
    return resetCalls_;
  }
  int refusedConnects() const {
    std::lock_guard l(m_);
    return refusedConnects_;
  }
  bool canceled() const {
    std::lock_guard l(m_);
    return canceled_;
  }
  std::vector<std::string> configPaths() const {
    std::lock_guard l(m_);
    return configPaths_;
  }

 protected:
  void recordCancel() {
    std::lock_guard l(m_);
    canceled_ = true;
    ++cancelCalls_;
    cv_.notify_all();
  }
  void recordReset() {
    std::lock_guard l(m_);
    canceled_ = false;
    ++resetCalls_;
    cv_.notify_all();
  }

 private:
  struct Waiter {
    bool released = false;
    std::optional<RuntimeResult> result;
  };

  static std::size_t index(Op op) { return static_cast<std::size_t>(op); }

  RuntimeResult nextResult(Op op) {
    auto& q = queued_[index(op)];
    if (q.empty()) return default_[index(op)];
    RuntimeResult r = std::move(q.front());
    q.pop_front();
    return r;
  }

  // Counts the call, waits while op is held, and picks its result.
  RuntimeResult run(std::unique_lock<std::mutex>& l, Op op) {
    ++entered_[index(op)];
    cv_.notify_all();
    if (!held_[index(op)]) return nextResult(op);
    Waiter w;
    auto& waiting = waiting_[index(op)];
    waiting.push_back(&w);
    cv_.notify_all();
    const bool cancellable = op == Op::kConnect;
    cv_.wait(l, [&] { return w.released || (cancellable && cancelWakes_ && canceled_); });
    if (!w.released) {
      waiting.erase(std::find(waiting.begin(), waiting.end(), &w));
      return {std::nullopt, canceledError()};
    }
    if (w.result) return std::move(*w.result);
    return nextResult(op);
  }

  const bool available_;
  const std::string reason_;
  std::function<void(Op)> onCall_;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::array<bool, 3> held_{};
  std::array<std::deque<Waiter*>, 3> waiting_;
  std::array<std::deque<RuntimeResult>, 3> queued_;
  std::array<RuntimeResult, 3> default_{};
  std::array<int, 3> entered_{};
  mutable int availableCalls_ = 0;
  int cancelCalls_ = 0;
  int resetCalls_ = 0;
  int refusedConnects_ = 0;
  bool canceled_ = false;
  bool cancelWakes_ = true;
  std::vector<std::string> configPaths_;
};

// The usual fake: also offers cancelConnect and resetCancel.
class FakeBackend final : public FakeBackendCore, public ConnectCanceler {
 public:
  using FakeBackendCore::FakeBackendCore;
  void cancelConnect() override { recordCancel(); }
  void resetCancel() override { recordReset(); }
};

// A factory for create that hands over a fake made beforehand;
// the test keeps a plain pointer to it (the service owns it).
template <typename Backend>
std::function<std::unique_ptr<RuntimeBackend>(const std::string&)> handOver(
    std::unique_ptr<Backend> fake) {
  auto holder = std::make_shared<std::unique_ptr<Backend>>(std::move(fake));
  return [holder](const std::string&) -> std::unique_ptr<RuntimeBackend> {
    return std::move(*holder);
  };
}

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the scope.
using testsupport::TempDir;

// Collects the daemon's log lines (without time prefix) while in scope.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard l(m_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace vantelmoor::daemon::fake
