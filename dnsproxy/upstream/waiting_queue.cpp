#include "waiting_queue.h"

#include <algorithm>

namespace vantelmoor::dnsproxy::upstream {

std::vector<Exchange*> WaitingQueue::takeExpired(Clock::time_point now) {
  std::vector<Exchange*> expired;
  // The whole line, not only its front: an exchange sent again stands
  // first whatever its age.
  std::erase_if(line_, [&](Exchange* exchange) {
    if (exchange->deadline > now) return false;
    expired.push_back(exchange);
    return true;
  });
  return expired;
}

std::vector<Exchange*> WaitingQueue::takeAll() {
  std::vector<Exchange*> all(line_.begin(), line_.end());
  line_.clear();
  return all;
}

}  // namespace vantelmoor::dnsproxy::upstream
