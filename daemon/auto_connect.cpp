#include "auto_connect.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/path.h"
#include "config_store.h"
#include "logger.h"

namespace vantelmoor::daemon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kIntentFile = "intent";
constexpr std::string_view kConnectWord = "connect\n";
constexpr std::string_view kDisconnectWord = "disconnect\n";
// Anything longer is neither word: not worth reading.
constexpr std::size_t kMaxIntentBytes = 16;

}  // namespace

std::optional<bool> readStoredIntent(const std::string& stateDir) {
  const StoredFile f = readStoredFile(common::joinPath(stateDir, kIntentFile), kMaxIntentBytes);
  if (f.missing) return std::nullopt;
  if (f.err) {
    logWarning("auto-connect: " + f.err.text());
    return std::nullopt;
  }
  if (f.content == kConnectWord) return true;
  if (f.content == kDisconnectWord) return false;
  logLine("auto-connect: ignoring an intent file that says neither connect nor disconnect");
  return std::nullopt;
}

Error storeIntent(const std::string& stateDir, bool connect) {
  if (Error err = ensureDirectory(stateDir)) return err;
  return replaceFileAtomically(common::joinPath(stateDir, kIntentFile),
                               connect ? kConnectWord : kDisconnectWord);
}

// Shared with the background thread, which may outlive the AutoConnect
// object when the process ends without waiting for it.
struct AutoConnect::State {
  std::mutex mu;
  std::condition_variable cv;
  AutoConnectOptions options;
  std::optional<bool> stored;  // the intent on disk, as far as we know
  // Nothing clears this once it is set, so a later start returns without connecting.
  bool disconnectRequested = false;
  bool shutdown = false;
  bool running = false;  // the thread has not finished
  std::chrono::milliseconds delay{0};
  Clock::time_point deadline;
};

AutoConnect::AutoConnect(TunnelService& service, std::string stateDir, AutoConnectOptions options)
    : service_(service),
      stateDir_(std::move(stateDir)),
      options_(options),
      state_(std::make_shared<State>()) {
  state_->options = options_;
  state_->delay = options_.firstDelay;
}

AutoConnect::~AutoConnect() { stop(std::chrono::milliseconds::max()); }

void AutoConnect::attach() {
  if (!options_.enabled) return;
  state_->stored = readStoredIntent(stateDir_);
  // Runs under the service's mu on the request's thread.
  service_.setIntentObserver([state = state_, dir = stateDir_](bool connect) {
    std::lock_guard lock(state->mu);
    if (!connect) {
      state->disconnectRequested = true;
      state->cv.notify_all();
    }
    // An unknown intent (nullopt) equals neither bool, so the first request is written. After a
    // failed write stored keeps its old value, and the next such request tries again.
    if (state->stored == connect) return;
    if (Error err = storeIntent(dir, connect)) {
      logLine("auto-connect: failed to store the intent: " + err.text());
      return;
    }
    state->stored = connect;
  });
}

void AutoConnect::onRequest() {
  if (!options_.enabled) return;
  std::lock_guard lock(state_->mu);
  state_->delay = options_.firstDelay;
  // min only ever brings the wait forward. If an attempt is in progress, run sets a new deadline
  // afterwards, from the delay reset above.
  state_->deadline = std::min(state_->deadline, Clock::now() + options_.firstDelay);
  state_->cv.notify_all();
}

void AutoConnect::start() {
  if (!options_.enabled) return;
  // Taken first: the intent observer takes our mu under the service's, never
  // the other way round.
  const bool loaded = service_.configLoaded();
  {
    std::lock_guard lock(state_->mu);
    if (state_->stored != true || state_->disconnectRequested || state_->running) return;
    if (!loaded) {
      logLine("auto-connect: the last intent was connect, but no configuration is loaded");
      return;
    }
    // Set before the thread exists, so that a stop right after start already waits for it.
    state_->running = true;
  }
  logLine("auto-connect: the last intent was connect; connecting");
  std::thread(run, state_, &service_).detach();
}

void AutoConnect::run(std::shared_ptr<State> s, TunnelService* service) {
  std::string ending = "auto-connect: stopped by shutdown";
  for (int attempt = 1;; ++attempt) {
    {
      std::lock_guard lock(s->mu);
      if (s->disconnectRequested || s->shutdown) break;
    }
    // Called without s->mu: the observer takes that mutex while the service's is held, so holding
    // it here could deadlock.
    const WireGuardStatus r = service->autoConnect();
    std::unique_lock lock(s->mu);
    if (r.state == kStateConnected) {
      ending = "auto-connect: connected";
      break;
    }
    if (s->disconnectRequested || s->shutdown) break;
    const auto delay = s->delay;
    // With a firstDelay of 500 ms and a maxDelay of 3000 ms the waits are 500, 1000, 2000, then
    // 3000 ms each.
    s->delay = std::min(delay * 2, s->options.maxDelay);
    s->deadline = Clock::now() + delay;
    logLine("auto-connect: attempt " + std::to_string(attempt) + " failed (" +
            (r.lastError ? *r.lastError : "state " + r.state) + "); next attempt in " +
            std::to_string(delay.count()) + " ms");
    // onRequest may move the deadline closer; a disconnect or the shutdown ends the wait.
    while (!s->disconnectRequested && !s->shutdown && Clock::now() < s->deadline) {
      s->cv.wait_until(lock, s->deadline);
    }
  }
  std::lock_guard lock(s->mu);
  if (s->disconnectRequested && ending != "auto-connect: connected") {
    ending = "auto-connect: retries ended by a disconnect request";
  }
  logLine(ending);
  // The last use of the service is past, so stop may return now. The thread's own shared_ptr keeps
  // the mutex alive until lock releases it.
  s->running = false;
  s->cv.notify_all();
}

void AutoConnect::endRetries() {
  std::lock_guard lock(state_->mu);
  state_->shutdown = true;
  state_->cv.notify_all();
}

bool AutoConnect::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mu);
  state_->shutdown = true;
  state_->cv.notify_all();
  // Handled apart because wait_for adds the grace to the current time, which would overflow for
  // max. An attempt in progress is not interrupted; run sees shutdown only once autoConnect
  // returns.
  if (grace == std::chrono::milliseconds::max()) {
    state_->cv.wait(lock, [&] { return !state_->running; });
    return true;
  }
  return state_->cv.wait_for(lock, grace, [&] { return !state_->running; });
}

}  // namespace vantelmoor::daemon
