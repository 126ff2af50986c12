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
  Bytes query;  // empty when asSent
  std::size_t questionEnd = 0;
  std::function<void(QueryResult)> done;  // empty once answered
  bool asSent = false;                    // its query is the flight's `sent` (not copied)
};

QueryResult answerResult(Bytes answer) { return QueryResult{std::move(answer), std::nullopt}; }

}  // namespace

// A query waiting on a flight of another shard: answered on its own
// shard's loop.
struct AnswerCache::RemoteWaiter {
  Shard* home;
  Waiter waiter;
};

// One upstream query for a key, and the queries waiting for it. Made and
// sent by one shard (its owner), whose thread alone touches it but for
// `remote` and `finished`.
struct AnswerCache::Flight {
  QueryKey key;
  Shard* owner = nullptr;
  Bytes sent;  // the query as its first asker sent it
  std::uint64_t generation = 0;
  std::vector<Waiter> waiters;       // of the owner's shard
  std::vector<RemoteWaiter> remote;  // of other shards; guarded by Kept::mu
  bool finished = false;             // guarded by Kept::mu; the owner may read it
  std::unique_ptr<boost::asio::steady_timer> staleTimer;
};

namespace {

// An answer made under the store's lock, handed out after it is let go (a
// completion may do anything, asking the cache again included), on the
// loop of `home` (null: the shard at hand).
struct ReadyAnswer {
  AnswerCache::Shard* home = nullptr;
  std::function<void(QueryResult)> done;
  Bytes answer;
};
using Ready = std::vector<ReadyAnswer>;

}  // namespace

// The kept answers, one store for every shard: a client's names are kept
// once whichever shard serves it, within one bound.
struct AnswerCache::Kept {
  std::mutex mu;
  AnswerStore store{0, 0};       // guarded by mu
  std::uint64_t generation = 0;  // guarded by mu; raised by every flush
  // The queries in flight, every shard's, by key (guarded by mu): an
  // identical query joins one wherever it was sent.
  std::unordered_map<std::string, std::weak_ptr<Flight>> flights;
  // The settings of the last wrap() that kept answers, for answerAtOnce;
  // none when it asked for no cache (guarded by mu).
  std::optional<CacheSettings> atOnce;

  // With mu held: the flight in flight for key that a query may join, if
  // any.
  std::shared_ptr<Flight> joinable(const std::string& key) {
    auto it = flights.find(key);
    if (it == flights.end()) return nullptr;
    auto flight = it->second.lock();
    if (!flight || flight->finished || flight->generation != generation) {
      flights.erase(it);
      return nullptr;
    }
    return flight;
  }
  // With mu held: a new flight for key, owned by shard, that others join.
  std::shared_ptr<Flight> begin(Shard& shard, const QueryKey& key) {
    auto flight = std::make_shared<Flight>();
    flight->key = key;
    flight->owner = &shard;
    flight->generation = generation;
    flights[key.key] = flight;
    return flight;
  }
};

struct AnswerCache::Shard {
  explicit Shard(boost::asio::io_context& io) : loop(&io) {}
  bool here() const { return loop->get_executor().running_in_this_thread(); }

  // Not owned: work posted to it holds the cache, so owning it would make a
  // cycle that outlives a loop stopped with work still queued.
  boost::asio::io_context* loop;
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
    Kept& kept = *cache_->kept_;
    std::optional<Bytes> fresh;
    std::optional<Bytes> stale;
    bool prefetch = false;
    bool staleUsable = false;
    std::shared_ptr<Flight> flight;  // joined or begun
    bool begun = false;
    bool joinedElsewhere = false;  // waits on another shard's flight
    {
      std::lock_guard lock(kept.mu);
      CacheEntry* entry = kept.store.find(key->key, now, settings_.staleMaxAge);
      if (entry != nullptr && now < entry->expiresAt) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry->storedAt);
        fresh = rewriteAnswer(entry->answer, entry->ttlOffsets, message, key->questionEnd,
                              static_cast<std::uint32_t>(age.count()));
        if (fresh && !entry->refreshing && (entry->expiresAt - now) * 10 <= entry->lifetime) {
          entry->refreshing = true;
          prefetch = true;
        }
      }
      staleUsable = entry != nullptr && now >= entry->expiresAt && isStaleServable(*entry);
      if (staleUsable && now < entry->staleUntil) {
        stale = staleAnswer(*entry, message, key->questionEnd);
      }
      if (fresh) {
        if (prefetch && !kept.joinable(key->key)) {
          flight = kept.begin(shard, *key);
          begun = true;
        }
      } else if (!stale) {
        flight = kept.joinable(key->key);
        if (!flight) {
          flight = kept.begin(shard, *key);
          begun = true;
        } else if (flight->owner != &shard) {
          flight->remote.push_back(
              RemoteWaiter{&shard, Waiter{std::move(message), key->questionEnd, std::move(done)}});
          joinedElsewhere = true;
        }
      }
    }
    if (fresh) {
      shard.counters.hits.fetch_add(1, std::memory_order_relaxed);
      if (prefetch) {
        shard.counters.prefetches.fetch_add(1, std::memory_order_relaxed);
        if (begun) startFlight(shard, flight, message, nullptr);
      }
      deliver(shard, std::move(done), answerResult(std::move(*fresh)));
      return;
    }
    if (stale) {
      shard.counters.stale.fetch_add(1, std::memory_order_relaxed);
      deliver(shard, std::move(done), answerResult(std::move(*stale)));
      return;
    }
    shard.counters.misses.fetch_add(1, std::memory_order_relaxed);
    if (joinedElsewhere) return;
    if (begun) {
      Waiter first{{}, key->questionEnd, std::move(done), true};
      startFlight(shard, flight, std::move(message), &first);
    } else {
      flight->waiters.push_back(Waiter{std::move(message), key->questionEnd, std::move(done)});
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

  // Sends the flight begun by this shard, with its first waiter if any.
  void startFlight(Shard& shard, const std::shared_ptr<Flight>& flight, Bytes message,
                   Waiter* first) {
    flight->sent = message;
    if (first != nullptr) flight->waiters.push_back(std::move(*first));
    send(shard, std::move(message),
         [self = shared_from_this(), &shard, flight](QueryResult result) {
           self->finish(shard, *flight, std::move(result));
         });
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
    Kept& kept = *cache_->kept_;
    Ready ready;
    {
      std::lock_guard lock(kept.mu);
      if (flight.generation != kept.generation) return false;
      CacheEntry* entry = kept.store.find(flight.key.key, now, settings_.staleMaxAge);
      if (entry == nullptr || now < entry->expiresAt || !isStaleServable(*entry)) return false;
      ready = staleForWaiters(*entry, flight);
    }
    handOut(shard, std::move(ready));
    return true;
  }

  // With the store's lock held: the stale answer for each waiter still
  // waiting, of every shard, which no longer waits.
  Ready staleForWaiters(const CacheEntry& entry, Flight& flight) const {
    Ready ready;
    const auto take = [&](Shard* home, Waiter& waiter) {
      if (!waiter.done) return;
      auto answer =
          staleAnswer(entry, waiter.asSent ? flight.sent : waiter.query, waiter.questionEnd);
      if (!answer) return;
      ready.push_back(ReadyAnswer{home, std::move(waiter.done), std::move(*answer)});
      waiter.done = nullptr;
    };
    for (Waiter& waiter : flight.waiters) take(nullptr, waiter);
    for (RemoteWaiter& remote : flight.remote) take(remote.home, remote.waiter);
    return ready;
  }

  static void handOut(Shard& shard, Ready ready) {
    for (ReadyAnswer& ready : ready) {
      Shard& home = ready.home != nullptr ? *ready.home : shard;
      home.counters.stale.fetch_add(1, std::memory_order_relaxed);
      if (&home == &shard) {
        ready.done(answerResult(std::move(ready.answer)));
      } else {
        deliver(home, std::move(ready.done), answerResult(std::move(ready.answer)));
      }
    }
  }

  // The upstream's result for a flight, on the shard's thread.
  void finish(Shard& shard, Flight& flight, QueryResult result) {
    if (flight.staleTimer) flight.staleTimer->cancel();
    const Clock::time_point now = cache_->now_();
    std::optional<std::uint8_t> rcode;
    if (result.answer) rcode = rcodeOf(*result.answer);
    const bool failed = !result.answer || rcode == kRcodeServFail || rcode == kRcodeRefused;

    Kept& kept = *cache_->kept_;
    Ready stale;
    std::vector<RemoteWaiter> remote;
    {
      std::lock_guard lock(kept.mu);
      flight.finished = true;
      if (auto it = kept.flights.find(flight.key.key);
          it != kept.flights.end() && it->second.lock().get() == &flight) {
        kept.flights.erase(it);
      }
      const bool current = flight.generation == kept.generation;
      CacheEntry* entry =
          current ? kept.store.find(flight.key.key, now, settings_.staleMaxAge) : nullptr;
      if (entry != nullptr) entry->refreshing = false;
      const bool servable = entry != nullptr && isStaleServable(*entry);
      if (failed && servable && now >= entry->expiresAt) {
        entry->staleUntil = now + settings_.staleRetryAfter;
        stale = staleForWaiters(*entry, flight);
      }
      // A failure never replaces a kept answer (a failed prefetch, or a
      // failed refresh of a stale one).
      if (result.answer && current && !(failed && servable)) {
        if (auto keep = keepable(*result.answer, flight.key, settings_.ttl)) {
          // No TTL handed out, now or from the store, above the cache's bound.
          capTtls(*result.answer, keep->ttlOffsets,
                  static_cast<std::uint32_t>(settings_.ttl.maxTtl.count()));
          kept.store.put(flight.key.key, *result.answer, std::move(keep->ttlOffsets),
                         keep->lifetime, now);
        }
      }
      remote = std::move(flight.remote);
    }
    handOut(shard, std::move(stale));
    // The other shards' waiters first: they take copies of the answer.
    for (RemoteWaiter& waiter : remote) {
      if (!waiter.waiter.done) continue;  // served stale
      finishRemote(*waiter.home, std::move(waiter.waiter), result);
    }
    for (Waiter& waiter : flight.waiters) {
      if (!waiter.done) continue;
      auto done = std::move(waiter.done);
      waiter.done = nullptr;
      if (!result.answer) {
        done(result);
        continue;
      }
      if (waiter.asSent || waiter.query == flight.sent) {
        // The last one takes the answer itself, the others a copy.
        const bool last = &waiter == &flight.waiters.back();
        done(answerResult(last ? std::move(*result.answer) : *result.answer));
      } else if (auto twin = answerForTwin(*result.answer, waiter.query)) {
        done(answerResult(std::move(*twin)));
      } else {
        // The answer is not for this query's question: it asks on its own.
        send(shard, std::move(waiter.query), std::move(done));
      }
    }
  }

  // The result of another shard's flight for a query of `home`'s, handed
  // to its loop.
  void finishRemote(Shard& home, Waiter waiter, const QueryResult& result) {
    auto done = std::move(waiter.done);
    if (!result.answer) return deliver(home, std::move(done), result);
    if (auto twin = answerForTwin(*result.answer, waiter.query)) {
      return deliver(home, std::move(done), answerResult(std::move(*twin)));
    }
    // The answer is not for this query's question: it asks on its own.
    boost::asio::post(*home.loop,
                      [self = shared_from_this(), &home, query = std::move(waiter.query),
                       done = std::move(done)]() mutable {
                        self->send(home, std::move(query), std::move(done));
                      });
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
    : kept_(std::make_unique<Kept>()), now_(std::move(now)) {
  if (loops.empty()) {
    ownLoop_ = std::make_shared<boost::asio::io_context>();
    shards_.push_back(std::make_unique<Shard>(*ownLoop_));
  }
  for (auto& loop : loops) shards_.push_back(std::make_unique<Shard>(*loop));
}

AnswerCache::~AnswerCache() = default;

void AnswerCache::dropKept(std::unique_lock<std::mutex>& lock) {
  ++kept_->generation;
  kept_->store.clear();
  // Queries in flight still answer their waiting clients, but are not kept
  // (their generation is past), and later queries do not join them.
  kept_->flights.clear();
  lock.unlock();
}

std::shared_ptr<Resolver> AnswerCache::wrap(std::shared_ptr<Resolver> inner,
                                            const CacheSettings& settings,
                                            const std::vector<std::string>& urls) {
  bool otherUpstream = false;
  {
    std::lock_guard lock(configMu_);
    otherUpstream = configured_ && urls != urls_;
    urls_ = urls;
    configured_ = true;
  }
  {
    std::unique_lock lock(kept_->mu);
    kept_->store.setBounds(settings.entries, settings.entries * kBytesPerEntry);
    kept_->atOnce = settings.entries > 0 ? std::optional<CacheSettings>(settings) : std::nullopt;
    if (otherUpstream || settings.entries == 0) dropKept(lock);
  }
  if (settings.entries == 0 && !settings.padQueries) return inner;
  return std::make_shared<CachingResolver>(shared_from_this(), std::move(inner), settings);
}

void AnswerCache::flush() {
  std::unique_lock lock(kept_->mu);
  dropKept(lock);
}

std::optional<Bytes> AnswerCache::answerAtOnce(std::span<const std::uint8_t> query) {
  std::optional<QueryKey> key = queryKey(query);
  if (!key) return std::nullopt;
  const Clock::time_point now = now_();
  std::optional<Bytes> fresh;
  {
    std::lock_guard lock(kept_->mu);
    if (!kept_->atOnce) return std::nullopt;
    CacheEntry* entry = kept_->store.find(key->key, now, kept_->atOnce->staleMaxAge);
    if (entry == nullptr || now >= entry->expiresAt) return std::nullopt;
    // Due for its prefetch: query() starts it (once) and answers too.
    if (!entry->refreshing && (entry->expiresAt - now) * 10 <= entry->lifetime) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry->storedAt);
    fresh = rewriteAnswer(entry->answer, entry->ttlOffsets, query, key->questionEnd,
                          static_cast<std::uint32_t>(age.count()));
  }
  if (!fresh) return std::nullopt;
  Shard* counted = shards_.front().get();
  for (const auto& shard : shards_) {
    if (shard->here()) counted = shard.get();
  }
  counted->counters.hits.fetch_add(1, std::memory_order_relaxed);
  return fresh;
}

AnswerCache::Totals AnswerCache::totals() const {
  Totals totals;
  for (const auto& shard : shards_) {
    const CacheCounters& c = shard->counters;
    totals.hits += c.hits.load(std::memory_order_relaxed);
    totals.misses += c.misses.load(std::memory_order_relaxed);
    totals.stale += c.stale.load(std::memory_order_relaxed);
    totals.prefetches += c.prefetches.load(std::memory_order_relaxed);
    totals.upstreamQueries += c.upstreamQueries.load(std::memory_order_relaxed);
  }
  std::lock_guard lock(kept_->mu);
  totals.entries = kept_->store.size();
  return totals;
}

}  // namespace vantelmoor::dnsproxy::cache
