// The delay between failed attempts to connect: exponential with jitter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace vantelmoor::dnsproxy {

// Starts at `first`, grows by 1.6 per failure with ±20 % jitter, at most
// `max`; reset() after a success. Not thread-safe (one I/O thread owns it).
class Backoff {
 public:
  using Duration = std::chrono::milliseconds;

  Backoff(Duration first, Duration max)
      : first_(first), max_(std::max(first, max)), next_(first), random_(std::random_device{}()) {}

  // The delay before the next attempt, after one more failure.
  Duration fail() {
    std::uniform_real_distribution<double> jitter(1.0 - kJitter, 1.0 + kJitter);
    const double base = static_cast<double>(next_.count());
    next_ = Duration(
        static_cast<std::int64_t>(std::min(base * kFactor, static_cast<double>(max_.count()))));
    return Duration(static_cast<std::int64_t>(
        std::min(base * jitter(random_), static_cast<double>(max_.count()))));
  }
  void reset() { next_ = first_; }

  static constexpr double kFactor = 1.6;
  static constexpr double kJitter = 0.2;

 private:
  Duration first_;
  Duration max_;
  Duration next_;
  std::minstd_rand random_;
};

}  // namespace vantelmoor::dnsproxy
