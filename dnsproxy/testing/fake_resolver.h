// A Resolver whose queries the test completes, in any order it chooses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "resolver.h"
#include "testing/manual_tasks.h"

namespace vantelmoor::dnsproxy::testing {

inline QueryResult answerResult(Bytes answer) { return QueryResult{std::move(answer), {}}; }
inline QueryResult errorResult(DoHError error) { return QueryResult{{}, std::move(error)}; }

// Every query() is numbered in issue order from 0 and recorded.
// - Without a responder, a query stays pending until the test calls
//   complete(n, ...) (or answer/fail); the completion runs on the caller's
//   thread, never inside query().
// - With a responder (respondWith), query() computes the result at once and
//   posts the completion to the DeferredQueue; it runs when the test pumps.
// Each query's completion is called exactly once and then destroyed. All
// members are safe from any thread.
class FakeResolver : public Resolver {
 public:
  using Responder = std::function<QueryResult(const Bytes& message)>;

  explicit FakeResolver(std::shared_ptr<DeferredQueue> queue = nullptr)
      : queue_(std::move(queue)) {}

  void query(Bytes message, std::function<void(QueryResult)> done) override {
    Responder responder;
    {
      std::lock_guard lock(mu_);
      messages_.push_back(message);
      responder = responder_;
      if (!responder) pending_.emplace(issued_, std::move(done));
      ++issued_;
    }
    cv_.notify_all();
    if (responder) {
      queue_->post([result = responder(message), done = std::move(done)]() mutable {
        done(std::move(result));
      });
    }
  }

  // Later queries complete through the responder (needs the queue).
  void respondWith(Responder responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }

  // Completes pending query n (issue order). False when n is not pending.
  bool complete(std::size_t n, QueryResult result) {
    std::function<void(QueryResult)> done;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(n);
      if (it == pending_.end()) return false;
      done = std::move(it->second);
      pending_.erase(it);
    }
    done(std::move(result));
    return true;
  }
  bool answer(std::size_t n, Bytes bytes) { return complete(n, answerResult(std::move(bytes))); }
  bool fail(std::size_t n, DoHError error) { return complete(n, errorResult(std::move(error))); }

  // Queries issued so far.
  std::size_t issued() const {
    std::lock_guard lock(mu_);
    return issued_;
  }
  // Their messages, in issue order (since the last takeMessages()).
  std::vector<Bytes> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The messages recorded so far, which are then forgotten (numbering goes
  // on). For long-lived fakes, e.g. in fuzz targets.
  std::vector<Bytes> takeMessages() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }
  // Numbers of the queries still waiting for the test, ascending.
  std::vector<std::size_t> pending() const {
    std::lock_guard lock(mu_);
    std::vector<std::size_t> out;
    for (const auto& entry : pending_) out.push_back(entry.first);
    return out;
  }

  // Blocks until at least n queries were issued (true) or the safety
  // deadline passes (false).
  bool waitForIssued(std::size_t n,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return issued_ >= n; });
  }

  // Drops pending completions without calling them (breaks reference cycles
  // in tests that abandon a flow on purpose).
  void dropPending() {
    std::map<std::size_t, std::function<void(QueryResult)>> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(pending_);
    }
  }

 private:
  std::shared_ptr<DeferredQueue> queue_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Responder responder_;
  std::size_t issued_ = 0;
  std::vector<Bytes> messages_;
  std::map<std::size_t, std::function<void(QueryResult)>> pending_;
};

}  // namespace vantelmoor::dnsproxy::testing
