// The resolver's choice among its URLs, shared by its engines.
#include "upstream_selector.h"

#include <utility>

#include "doh_url.h"
#include "proxy_metrics.h"

namespace vantelmoor::dnsproxy {

UpstreamSelector::UpstreamSelector(std::vector<std::string> endpoints,
                                   std::chrono::milliseconds retryFirst,
                                   std::chrono::milliseconds retryMax,
                                   std::chrono::milliseconds settled, Now now)
    : endpoints_(std::move(endpoints)),
      settled_(settled),
      logger_(kLogSubsystem, "doh"),
      now_(std::move(now)),
      backoff_(retryFirst, retryMax),
      primarySince_(now_()) {
  metrics::noteUpstreamInUse(endpoints_.front());
}

UpstreamSelector::Left UpstreamSelector::leave(std::size_t from, const std::string& why) {
  std::lock_guard lock(mu_);
  const std::size_t current = current_.load(std::memory_order_relaxed);
  if (from != current) return Left{current, false};
  if (endpoints_.size() < 2) return Left{current, true};
  const Clock::time_point now = now_();
  const std::size_t next = (from + 1) % endpoints_.size();
  if (from == 0) {
    // A primary that served for a while starts its probes afresh; one that
    // keeps failing soon after it was taken back is probed less and less.
    if (now - primarySince_ >= settled_) backoff_.reset();
    retryAt_ = now + backoff_.fail();
  }
  if (next == 0) primarySince_ = now;
  // In use before the line is out: whoever reads the line sees the switch.
  current_.store(next, std::memory_order_release);
  metrics::noteUpstreamInUse(endpoints_[next]);
  logger_.error("doh upstream " + redactedUrl(endpoints_[from]) + " " + why + ": switching to " +
                redactedUrl(endpoints_[next]));
  return Left{next, next == 0};
}

UpstreamSelector::ProbeTurn UpstreamSelector::claimProbe(Clock::time_point now) {
  std::lock_guard lock(mu_);
  ProbeTurn turn;
  if (current_.load(std::memory_order_relaxed) == 0 || probing_) return turn;
  if (now < retryAt_) {
    turn.askAt = retryAt_;
    return turn;
  }
  probing_ = true;
  turn.probeNow = true;
  return turn;
}

void UpstreamSelector::probeEnded(bool answered, bool abandoned) {
  std::lock_guard lock(mu_);
  probing_ = false;
  if (abandoned) return;
  const Clock::time_point now = now_();
  if (!answered) {
    retryAt_ = now + backoff_.fail();
    return;
  }
  const std::size_t current = current_.load(std::memory_order_relaxed);
  if (current == 0) return;
  primarySince_ = now;
  current_.store(0, std::memory_order_release);
  metrics::noteUpstreamInUse(endpoints_[0]);
  logger_.info("doh upstream " + redactedUrl(endpoints_[0]) +
               " answers again: switching back from " + redactedUrl(endpoints_[current]));
}

void UpstreamSelector::networkChanged() {
  std::lock_guard lock(mu_);
  retryAt_ = {};
}

}  // namespace vantelmoor::dnsproxy
