// Answers from memory: a resolver that keeps the upstream's answers and
// gives them again, in front of the DoH resolver, behind the same Resolver
// interface the relays use.
//
// State: one store of kept answers for all the event loops (the host's
// shards), and one table of the queries in flight, under one lock held
// only to look up, rewrite or keep an answer or to join or end a flight. A
// query made on a loop's thread is served on that thread with no thread
// hop; the upstream's answer comes back on the same thread (the DoH
// resolver's engine of that loop). A query made on any other thread is
// posted to the first loop. The kernel spreads clients over the shards by
// their address (SO_REUSEPORT); the store being one, a client gets the
// whole bound whichever shard serves it, and a name kept by one shard is a
// hit on every other. Identical queries in flight at once anywhere share
// one upstream query: one that joins another shard's flight gets its
// answer posted to its own loop (the one thread hop, for that query only).
//
// What the resolver does with one query:
// - Not cacheable (see queryKey: opcode, sections, EDNS options): sent on.
// - A fresh kept answer: answered from memory with the client's ID and
//   spelling, every TTL lowered by the seconds spent in the cache. In the
//   last tenth of its lifetime the first such hit also refreshes the entry
//   in the background (prefetch), once.
// - Otherwise the query joins an identical one in flight (same key), or is
//   sent. When the answer comes, it is kept if keepable (answer_rewrite.h)
//   and each waiting query gets it with its own ID and spelling.
// - An expired answer at most staleMaxAge old (serve-stale, RFC 8767): when
//   the upstream fails (error, SERVFAIL, REFUSED) or has not answered within
//   staleAnswerAfter, the waiting queries get it with every TTL set to
//   staleTtl, and the query goes on in the background. After a failed
//   refresh, queries for it get it at once for staleRetryAfter.
// With padQueries, every query sent upstream is padded (answer_rewrite.h);
// the OPT record added for it is taken out of the answer.
//
// Completions: done is called exactly once, on the thread of the loop the
// query was served on, never inside query().
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "answer_store.h"
#include "cache_settings.h"
#include "resolver.h"

namespace vantelmoor::dnsproxy::cache {

// Events, per shard, read from any thread (relaxed).
struct CacheCounters {
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};  // sent upstream, or joined a query in flight
  std::atomic<std::uint64_t> stale{0};   // stale answers given
  std::atomic<std::uint64_t> prefetches{0};
  std::atomic<std::uint64_t> upstreamQueries{0};
};

class AnswerCache : public std::enable_shared_from_this<AnswerCache> {
 public:
  using Now = std::function<Clock::time_point()>;
  // loops: where queries are served (one table of queries in flight each),
  // not owned: each must outlive the cache and run until the resolvers made
  // by wrap() are released and their queries completed. now: the clock of
  // the kept answers (default steady_clock::now); timers use the real one.
  static std::shared_ptr<AnswerCache> create(
      std::vector<std::shared_ptr<boost::asio::io_context>> loops, Now now = nullptr);
  ~AnswerCache();

  // The resolver that answers through this cache, then inner; inner itself
  // when settings ask for neither a cache nor padding. urls: the upstream's
  // URLs; when they differ from those of the previous call, every kept
  // answer is dropped (they came from another upstream). The store takes
  // the new bounds at once. Any thread, one call at a time.
  std::shared_ptr<Resolver> wrap(std::shared_ptr<Resolver> inner, const CacheSettings& settings,
                                 const std::vector<std::string>& urls);
  // Drops every kept answer (the network changed: names may resolve
  // otherwise now). Any thread; done at once. Queries in flight still
  // answer their waiting clients but are not kept.
  void flush();

  // The hit path of a UDP listener: a fresh kept answer for the query, made
  // at once on the calling thread, with the client's ID and spelling and
  // every TTL lowered by its age, counted as a hit of the shard whose loop
  // runs the call (the first one's from any other thread). None when the
  // last wrap() asked for no cache, the query is not cacheable, nothing
  // fresh is kept for it, or the answer is due for its prefetch: the query
  // then goes the usual way (query()), which also starts the prefetch.
  // Never blocks but on the store's lock; any thread.
  std::optional<Bytes> answerAtOnce(std::span<const std::uint8_t> query);

  // Totals over the shards, and the entries kept (any thread).
  struct Totals {
    std::uint64_t hits = 0, misses = 0, stale = 0, prefetches = 0, entries = 0, upstreamQueries = 0;
  };
  Totals totals() const;

  struct Shard;         // answer_cache.cpp
  struct Kept;          // answer_cache.cpp
  struct Flight;        // answer_cache.cpp
  struct RemoteWaiter;  // answer_cache.cpp
  class CachingResolver;

 private:
  AnswerCache(std::vector<std::shared_ptr<boost::asio::io_context>> loops, Now now);
  // With kept_->mu held by lock: drops every kept answer, lets go of the
  // lock, then has each loop forget its queries in flight.
  void dropKept(std::unique_lock<std::mutex>& lock);

  // A loop of its own when given none; given loops are their owner's.
  std::shared_ptr<boost::asio::io_context> ownLoop_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::unique_ptr<Kept> kept_;
  Now now_;
  std::mutex configMu_;  // wrap() and its URLs
  std::vector<std::string> urls_;
  bool configured_ = false;
};

}  // namespace vantelmoor::dnsproxy::cache
