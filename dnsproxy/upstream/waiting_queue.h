// The exchanges an engine has taken and not yet handed to a connection.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "upstream_exchange.h"

namespace vantelmoor::dnsproxy::upstream {

// In line, first come first served, except that an exchange sent again (a
// server refused it, or did not process it) goes back to the front, ahead
// of younger and older ones alike: the line is not in order of deadlines.
// Holds the exchanges, does not own them. One engine's I/O thread only.
class WaitingQueue {
 public:
  bool empty() const { return line_.empty(); }
  std::size_t size() const { return line_.size(); }
  // The next in line; the queue must not be empty.
  Exchange& front() const { return *line_.front(); }
  void popFront() { line_.pop_front(); }
  void pushBack(Exchange& exchange) { line_.push_back(&exchange); }
  void pushFront(Exchange& exchange) { line_.push_front(&exchange); }

  // Takes out every exchange whose deadline is at or before `now`,
  // wherever it stands in the line, and returns them in line order; the
  // rest keep their order.
  std::vector<Exchange*> takeExpired(Clock::time_point now);
  // Takes out every exchange, in line order.
  std::vector<Exchange*> takeAll();

 private:
  std::deque<Exchange*> line_;
};

}  // namespace vantelmoor::dnsproxy::upstream
