#include "answer_cache.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vantelmoor::dnsproxy::cache {

namespace {

constexpr std::uint8_t kRcodeServFail = 2;
constexpr std::uint8_t kRcodeRefused = 5;

// One client query waiting for an answer in flight.
struct Waiter {
  Bytes query;
  std::size_t questionEnd = 0;
  std::function<void(QueryResult)> done;  // empty once answered
};

// One upstream query for a key, and the queries waiting for it.
struct Flight {
  QueryKey key;
  Bytes sent;  // the query as its first asker sent it
  std::uint64_t generation = 0;
  std::vector<Waiter> waiters;
  std::unique_ptr<boost::asio::steady_timer> staleTimer;
  bool finished = false;
};

QueryResult answerResult(Bytes answer) { return QueryResult{std::move(answer), std::nullopt}; }

}  // namespace

struct AnswerCache::Shard {
  explicit Shard(boost::asio::io_context& io) : loop(&io) {}
  bool here() const { return loop->get_executor().running_in_this_thread(); }

  // Not owned: work posted to it holds the cache, so owning it would make a
  // cycle that outlives a loop stopped with work still queued.
  boost::asio::io_context* loop;
  // The loop's thread only.
  AnswerStore store{0, 0};
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  std::uint64_t generation = 0;  // raised by every flush
  CacheCounters counters;
};

class AnswerCache::CachingResolver final : public Resolver,
                                           public std::enable_shared_from_this<CachingResolver> {
 public:
  CachingResolver(std::shared_ptr<AnswerCache> cache, std::shared_ptr<Resolver> inner,
                  CacheSettings settings)
      : cache_(std::move(cache)), inner_(std::move(inner)), settings_(settings) {}

  void query(Bytes message, std::function<void(QueryResult)> done) override {
    for (const auto& shard : cache_->shards_) {
      if (shard->here()) return serve(*shard, std::move(message), std::move(done));
    }
    Shard& first = *cache_->shards_.front();
    boost::asio::post(*first.loop, [self = shared_from_this(), &first, message = std::move(message),
                                    done = std::move(done)]() mutable {
      self->serve(first, std::move(message), std::move(done));
    });
  }

 private:
  // On the shard's thread.
  void serve(Shard& shard, Bytes message, std::function<void(QueryResult)> done) {
    std::optional<QueryKey> key;
    if (settings_.entries > 0) key = queryKey(message);
    if (!key) {
      send(shard, std::move(message), std::move(done));
      return;
    }
    const Clock::time_point now = cache_->now_();
    CacheEntry* entry = shard.store.find(key->key, now, settings_.staleMaxAge);
    shard.counters.entries.store(shard.store.size(), std::memory_order_relaxed);
    if (entry != nullptr && now < entry->expiresAt) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry->storedAt);
      auto answer = rewriteAnswer(entry->answer, entry->ttlOffsets, message, key->questionEnd,
                                  static_cast<std::uint32_t>(age.count()));
      if (answer) {
        shard.counters.hits.fetch_add(1, std::memory_order_relaxed);
        if (!entry->refreshing && (entry->expiresAt - now) * 10 <= entry->lifetime) {
          entry->refreshing = true;
          shard.counters.prefetches.fetch_add(1, std::memory_order_relaxed);
          if (!shard.flights.contains(key->key)) startFlight(shard, *key, message, nullptr);
        }
        deliver(shard, std::move(done), answerResult(std::move(*answer)));
        return;
      }
    }
    const bool staleUsable = entry != nullptr && now >= entry->expiresAt && isStaleServable(*entry);
    if (staleUsable && now < entry->staleUntil) {
      if (auto answer = staleAnswer(*entry, message, key->questionEnd)) {
        shard.counters.stale.fetch_add(1, std::memory_order_relaxed);
        deliver(shard, std::move(done), answerResult(std::move(*answer)));
        return;
      }
    }
    shard.counters.misses.fetch_add(1, std::memory_order_relaxed);
    Waiter waiter{message, key->questionEnd, std::move(done)};
    std::shared_ptr<Flight> flight;
    if (auto it = shard.flights.find(key->key); it != shard.flights.end()) {
      flight = it->second;
      flight->waiters.push_back(std::move(waiter));
    } else {
      flight = startFlight(shard, *key, std::move(message), &waiter);
    }
    if (staleUsable && !flight->staleTimer) armStaleTimer(shard, flight);
  }

  bool isStaleServable(const CacheEntry& entry) const {
    return settings_.staleMaxAge.count() > 0 && !entry.answer.empty() &&
           rcodeOf(entry.answer) != kRcodeServFail;
  }

  std::optional<Bytes> staleAnswer(const CacheEntry& entry, const Bytes& query,
                                   std::size_t questionEnd) const {
    return rewriteAnswer(entry.answer, entry.ttlOffsets, query, questionEnd, 0, settings_.staleTtl);
  }

  // Completions go out through the loop, never inside query().
  static void deliver(Shard& shard, std::function<void(QueryResult)> done, QueryResult result) {
    boost::asio::post(*shard.loop, [done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }

  std::shared_ptr<Flight> startFlight(Shard& shard, const QueryKey& key, Bytes message,
                                      Waiter* first) {
    auto flight = std::make_shared<Flight>();
    flight->key = key;
    flight->generation = shard.generation;
    flight->sent = message;
    if (first != nullptr) flight->waiters.push_back(std::move(*first));
    shard.flights.emplace(key.key, flight);
    send(shard, std::move(message),
         [self = shared_from_this(), &shard, flight](QueryResult result) {
           self->finish(shard, *flight, std::move(result));
         });
    return flight;
  }

  // Sends one query upstream (padded when asked); done runs on the shard's
  // thread.
  void send(Shard& shard, Bytes message, std::function<void(QueryResult)> done) {
    shard.counters.upstreamQueries.fetch_add(1, std::memory_order_relaxed);
    bool addedOpt = false;
    if (settings_.padQueries) {
      if (auto padded = padQuery(message)) {
        message = std::move(padded->message);
        addedOpt = padded->addedOpt;
      }
    }
    inner_->query(
        std::move(message), [&shard, addedOpt, done = std::move(done)](QueryResult result) mutable {
          if (addedOpt && result.answer) result.answer = withoutOpt(std::move(*result.answer));
          if (shard.here()) {
            done(std::move(result));
            return;
          }
          boost::asio::post(*shard.loop,
                            [done = std::move(done), result = std::move(result)]() mutable {
                              done(std::move(result));
                            });
        });
  }

  void armStaleTimer(Shard& shard, const std::shared_ptr<Flight>& flight) {
    flight->staleTimer = std::make_unique<boost::asio::steady_timer>(*shard.loop);
    flight->staleTimer->expires_after(settings_.staleAnswerAfter);
    flight->staleTimer->async_wait(
        [self = shared_from_this(), &shard, flight](const boost::system::error_code& ec) {
          if (ec || flight->finished) return;
          self->answerWaitersStale(shard, *flight, self->cache_->now_());
        });
  }

  // The waiters still waiting get the expired entry, if one may be given.
  // Returns whether there was one.
  bool answerWaitersStale(Shard& shard, Flight& flight, Clock::time_point now) {
    if (flight.generation != shard.generation) return false;
    CacheEntry* entry = shard.store.find(flight.key.key, now, settings_.staleMaxAge);
    if (entry == nullptr || now < entry->expiresAt || !isStaleServable(*entry)) return false;
    for (Waiter& waiter : flight.waiters) {
      if (!waiter.done) continue;
      auto answer = staleAnswer(*entry, waiter.query, waiter.questionEnd);
      if (!answer) continue;
      shard.counters.stale.fetch_add(1, std::memory_order_relaxed);
      auto done = std::move(waiter.done);
      waiter.done = nullptr;
      done(answerResult(std::move(*answer)));
    }
    return true;
  }

  // The upstream's result for a flight, on the shard's thread.
  void finish(Shard& shard, Flight& flight, QueryResult result) {
    flight.finished = true;
    if (auto it = shard.flights.find(flight.key.key);
        it != shard.flights.end() && it->second.get() == &flight) {
      shard.flights.erase(it);
    }
    if (flight.staleTimer) flight.staleTimer->cancel();
    const Clock::time_point now = cache_->now_();
    const bool current = flight.generation == shard.generation;
    std::optional<std::uint8_t> rcode;
    if (result.answer) rcode = rcodeOf(*result.answer);
    const bool failed = !result.answer || rcode == kRcodeServFail || rcode == kRcodeRefused;

    CacheEntry* entry =
        current ? shard.store.find(flight.key.key, now, settings_.staleMaxAge) : nullptr;
    if (entry != nullptr) entry->refreshing = false;
    const bool servable = entry != nullptr && isStaleServable(*entry);
    if (failed && servable && now >= entry->expiresAt) {
      entry->staleUntil = now + settings_.staleRetryAfter;
      answerWaitersStale(shard, flight, now);
    }
    // A failure never replaces a kept answer (a failed prefetch, or a
    // failed refresh of a stale one).
    if (result.answer && current && !(failed && servable)) {
      if (auto keep = keepable(*result.answer, flight.key, settings_.ttl)) {
        shard.store.put(flight.key.key, *result.answer, std::move(keep->ttlOffsets), keep->lifetime,
                        now);
        shard.counters.entries.store(shard.store.size(), std::memory_order_relaxed);
      }
    }
    for (Waiter& waiter : flight.waiters) {
      if (!waiter.done) continue;
      auto done = std::move(waiter.done);
      waiter.done = nullptr;
      if (!result.answer) {
        done(result);
        continue;
      }
      if (waiter.query == flight.sent) {
        done(answerResult(*result.answer));
      } else if (auto twin = answerForTwin(*result.answer, waiter.query)) {
        done(answerResult(std::move(*twin)));
      } else {
        // The answer is not for this query's question: it asks on its own.
        send(shard, std::move(waiter.query), std::move(done));
      }
    }
  }

  std::shared_ptr<AnswerCache> cache_;
  std::shared_ptr<Resolver> inner_;
  const CacheSettings settings_;
};

std::shared_ptr<AnswerCache> AnswerCache::create(
    std::vector<std::shared_ptr<boost::asio::io_context>> loops, Now now) {
  if (!now) now = [] { return Clock::now(); };
  return std::shared_ptr<AnswerCache>(new AnswerCache(std::move(loops), std::move(now)));
}

AnswerCache::AnswerCache(std::vector<std::shared_ptr<boost::asio::io_context>> loops, Now now)
    : now_(std::move(now)) {
  if (loops.empty()) {
    ownLoop_ = std::make_shared<boost::asio::io_context>();
    shards_.push_back(std::make_unique<Shard>(*ownLoop_));
  }
  for (auto& loop : loops) shards_.push_back(std::make_unique<Shard>(*loop));
}

AnswerCache::~AnswerCache() = default;

void AnswerCache::postToShards(const std::function<void(Shard&)>& change) {
  for (auto& shard : shards_) {
    boost::asio::post(*shard->loop, [self = shared_from_this(), shard = shard.get(), change] {
      change(*shard);
      shard->counters.entries.store(shard->store.size(), std::memory_order_relaxed);
    });
  }
}

std::shared_ptr<Resolver> AnswerCache::wrap(std::shared_ptr<Resolver> inner,
                                            const CacheSettings& settings,
                                            const std::vector<std::string>& urls) {
  const std::size_t share = (settings.entries + shards_.size() - 1) / shards_.size();
  bool otherUpstream = false;
  {
    std::lock_guard lock(configMu_);
    otherUpstream = configured_ && urls != urls_;
    urls_ = urls;
    configured_ = true;
  }
  postToShards([share, otherUpstream](Shard& shard) {
    if (otherUpstream || share == 0) {
      ++shard.generation;
      shard.store.clear();
      shard.flights.clear();
    }
    shard.store.setBounds(share, share * kBytesPerEntry);
  });
  if (settings.entries == 0 && !settings.padQueries) return inner;
  return std::make_shared<CachingResolver>(shared_from_this(), std::move(inner), settings);
}

void AnswerCache::flush() {
  postToShards([](Shard& shard) {
    ++shard.generation;
    shard.store.clear();
    shard.flights.clear();
  });
}

AnswerCache::Totals AnswerCache::totals() const {
  Totals totals;
  for (const auto& shard : shards_) {
    const CacheCounters& c = shard->counters;
    totals.hits += c.hits.load(std::memory_order_relaxed);
    totals.misses += c.misses.load(std::memory_order_relaxed);
    totals.stale += c.stale.load(std::memory_order_relaxed);
    totals.prefetches += c.prefetches.load(std::memory_order_relaxed);
    totals.entries += c.entries.load(std::memory_order_relaxed);
    totals.upstreamQueries += c.upstreamQueries.load(std::memory_order_relaxed);
  }
  return totals;
}

}  // namespace vantelmoor::dnsproxy::cache
