// Which of a resolver's URLs its engines send to: the first (the primary)
// while it can be reached, else the next in order; the primary is probed
// again after a backoff and takes over again once it answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backoff.h"
#include "platform.h"
#include "upstream_clock.h"

namespace vantelmoor::dnsproxy {

// Shared by the engines of one resolver, which run on different threads:
// every method may be called from any thread. The choice is the resolver's,
// so a switch is decided, and logged (category "doh"), once however many
// engines meet the failure.
class UpstreamSelector {
 public:
  using Clock = std::chrono::steady_clock;

  // endpoints: the primary first (at least one). Probes of the primary
  // back off from retryFirst (×1.6 with jitter) up to retryMax; the backoff
  // starts again from retryFirst once the primary has been in use for
  // `settled` without being left. `now`: the time (upstream_clock.h).
  UpstreamSelector(std::vector<std::string> endpoints, std::chrono::milliseconds retryFirst,
                   std::chrono::milliseconds retryMax, std::chrono::milliseconds settled,
                   Now now = steadyNow());

  std::size_t size() const { return endpoints_.size(); }
  const std::string& endpoint(std::size_t index) const { return endpoints_[index]; }
  // The upstream that new exchanges go to.
  std::size_t current() const { return current_.load(std::memory_order_acquire); }

  struct Left {
    std::size_t current;  // the upstream in use after the report
    // `from` was the current one and no further one takes over from it:
    // it is the only one, or the last in order (the primary, current
    // again, is tried next). A query waiting for `from` has nowhere else
    // to go this round.
    bool roundEnded;
  };
  // `from` cannot be used (it cannot be connected to, or its connections
  // keep dying; `why` says which, for the log line). If it is still the
  // current one, the next in order takes over (after the last, the
  // primary) with one log line naming both. A report about an upstream that
  // is no longer current changes nothing.
  Left leave(std::size_t from, const std::string& why);

  // What a caller should do about the primary while another upstream is
  // current.
  struct ProbeTurn {
    bool probeNow = false;                   // connect to the primary; then call probeEnded()
    std::optional<Clock::time_point> askAt;  // not yet: ask again then
  };
  // Neither set: nothing to do (the primary is current, or another caller
  // is probing it now and will report).
  ProbeTurn claimProbe(Clock::time_point now);
  // The claimed probe ended: `answered` (the primary completed a TLS
  // handshake) makes the primary current again, with one log line; a
  // failure backs off; `abandoned` (the caller shut down) leaves the next
  // probe to whoever asks.
  void probeEnded(bool answered, bool abandoned);
  // The network changed: the primary may be reachable again, probe it at
  // once.
  void networkChanged();

 private:
  const std::vector<std::string> endpoints_;
  const Clock::duration settled_;
  const Logger logger_;
  const Now now_;
  std::atomic<std::size_t> current_{0};
  std::mutex mu_;  // guards what follows, and orders the switches' log lines
  Backoff backoff_;
  Clock::time_point primarySince_;  // the primary became current
  Clock::time_point retryAt_{};     // the next probe of the primary, not before
  bool probing_ = false;
};

}  // namespace vantelmoor::dnsproxy
