// A count of events reported at most once per interval: the first event is
// reported at once, later ones are added up and reported with the first
// event after the interval has passed since the last report. (Events of a
// quiet spell after a report are carried into the next report, whenever it
// comes; nothing is reported without a new event.)
//
// Safe from any thread; add() takes a short lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vantelmoor::dnsproxy {

class ThrottledCount {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ThrottledCount(Clock::duration interval) : interval_(interval) {}

  // Counts n events that happened at `now`. Returns the count to report
  // (every event since the previous report, these included) when a report
  // is due, and none otherwise.
  std::optional<std::uint64_t> add(std::uint64_t n, Clock::time_point now) {
    std::lock_guard lock(mu_);
    pending_ += n;
    if (lastReport_ && now - *lastReport_ < interval_) return std::nullopt;
    lastReport_ = now;
    const std::uint64_t count = pending_;
    pending_ = 0;
    return count;
  }

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  std::optional<Clock::time_point> lastReport_;
  std::uint64_t pending_ = 0;
};

}  // namespace vantelmoor::dnsproxy
