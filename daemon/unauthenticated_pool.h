// The connections of one listener that have not shown the token yet, and
// the rule that bounds them. At most `capacity` are kept: a connection
// there is safe from newcomers until it has waited `minAge` (a client that
// connected a moment ago is still sending its header, so a flood of new
// connections cannot push it out); after that the oldest makes room for a
// newcomer. A newcomer that finds every kept connection younger waits in a
// brief queue of `briefCapacity` instead, the oldest of which is closed for
// each new one: it is served only if its header comes before that many
// newer connections did (a real client's header is usually there at once).
// Without the brief queue such a newcomer would simply be refused.
//
// Not thread-safe: the HTTP server uses it on its I/O thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

namespace vantelmoor::daemon {

// Connection: anything with evict(), which closes it and, through remove,
// takes it out of the pool.
template <class Connection>
class UnauthenticatedPool {
  struct Entry {
    std::weak_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };
  using List = std::list<Entry>;

 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Handle {
    bool brief = false;
    typename List::iterator entry;
  };

  // capacity and briefCapacity at least 1.
  UnauthenticatedPool(std::size_t capacity, std::chrono::steady_clock::duration minAge,
                      std::size_t briefCapacity)
      : capacity_(capacity), minAge_(minAge), briefCapacity_(briefCapacity) {}

  // Places a connection accepted at since (the latest acceptance so far),
  // evicting another where the rule says so. evict() of the other runs
  // inside this call.
  Handle add(std::weak_ptr<Connection> connection, TimePoint since) {
    dropGone(kept_);
    if (kept_.size() >= capacity_ && since - kept_.front().since >= minAge_) {
      evictOldest(kept_);
    }
    if (kept_.size() < capacity_) {
      return {false, kept_.insert(kept_.end(), Entry{std::move(connection), since})};
    }
    dropGone(brief_);
    while (brief_.size() >= briefCapacity_ && !brief_.empty()) {
      evictOldest(brief_);
      ++pushedOut_;
      dropGone(brief_);
    }
    return {true, brief_.insert(brief_.end(), Entry{std::move(connection), since})};
  }

  void remove(const Handle& h) { (h.brief ? brief_ : kept_).erase(h.entry); }

  std::size_t kept() const { return kept_.size(); }
  std::size_t brief() const { return brief_.size(); }
  // Connections of the brief queue closed for newer ones, so far.
  std::uint64_t pushedOut() const { return pushedOut_; }

 private:
  static void dropGone(List& list) {
    while (!list.empty() && list.front().connection.expired()) list.pop_front();
  }

  static void evictOldest(List& list) {
    dropGone(list);
    if (list.empty()) return;
    const std::size_t before = list.size();
    if (auto c = list.front().connection.lock()) c->evict();
    // evict() normally removes it; never keep one that stays.
    if (list.size() == before) list.pop_front();
  }

  std::size_t capacity_;
  std::chrono::steady_clock::duration minAge_;
  std::size_t briefCapacity_;
  List kept_;   // oldest first
  List brief_;  // oldest first
  std::uint64_t pushedOut_ = 0;
};

}  // namespace vantelmoor::daemon
