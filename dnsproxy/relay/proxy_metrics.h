// The proxy's counters and their Prometheus text (exposition format 0.0.4).
//
// Each thread counts into a block of its own (the host runs one thread per
// shard): an event costs one relaxed atomic add on a cache line no other
// thread writes. A scrape sums the blocks; a thread that ends leaves its
// counts behind in a common block.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "resolver.h"

namespace vantelmoor::dnsproxy::metrics {

// Upstream latency buckets (upper bounds, seconds); the last is +Inf.
inline constexpr double kLatencyBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,   0.25,   0.5,   1,    2.5,   5};
inline constexpr std::size_t kLatencyBuckets = std::size(kLatencyBounds) + 1;

enum class Counter : std::size_t {
  kQueriesUdp,
  kQueriesTcp,
  kDroppedMalformed,
  kDroppedNoAnswer,  // a query whose resolution failed (no answer to give)
  kUpstreamAnswer,
  kUpstreamTransportError,
  kUpstreamInvalidResponse,
  kUpstreamLatencyMicros,  // sum of the latencies
  // Gauges: +1 when a connection to an upstream opens with that version,
  // -1 (sub) when it closes.
  kUpstreamConnectionsHttp2,
  kUpstreamConnectionsHttp1,
  kAnswersRcode0,                         // then one per rcode, 0 to 15
  kLatencyBucket0 = kAnswersRcode0 + 16,  // then one per bucket
  kCount = kLatencyBucket0 + kLatencyBuckets,
};

// Adds n to a counter of the calling thread's block. Any thread.
void add(Counter counter, std::uint64_t n = 1);
// Takes n from a gauge of the calling thread's block (the sum over the
// blocks is what counts; it is read as a signed number). Any thread.
void sub(Counter counter, std::uint64_t n = 1);
// An answer going to a client: counted by its rcode.
void countAnswer(const Bytes& answer);
// The sum over every thread that counted. Any thread.
std::uint64_t total(Counter counter);

// The outcomes of the exchanges with one upstream URL. Each thread counts
// into a slot of its own (one cache line each), so engines on different
// shards do not share lines.
class UpstreamMeter {
 public:
  enum class Outcome : std::size_t { kAnswer, kTransportError, kInvalidResponse, kCount };
  void count(Outcome outcome);
  std::uint64_t total(Outcome outcome) const;
  static Outcome outcomeOf(const QueryResult& result);

 private:
  static constexpr std::size_t kSlots = 8;
  struct alignas(64) Slot {
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Outcome::kCount)> values{};
  };
  std::array<Slot, kSlots> slots_{};
};
// The meter of `url`, the same object for every call with the same text and
// never destroyed; nullptr once kMaxMeteredUpstreams URLs have one (reloads
// with ever new URLs cannot grow the process without bound). Any thread.
inline constexpr std::size_t kMaxMeteredUpstreams = 64;
UpstreamMeter* upstreamMeter(const std::string& url);
// The URL new exchanges go to now (the resolver's choice among its URLs).
// Any thread.
void noteUpstreamInUse(const std::string& url);

// Gauges and counters kept elsewhere, read at each scrape.
struct CacheFigures {
  std::uint64_t hits = 0, misses = 0, stale = 0, prefetches = 0, entries = 0;
};

// The whole text: every counter above, the cache's figures, and for each
// of the upstream URLs (the primary first): an info metric, its exchanges
// by outcome, and whether it is the one in use.
std::string exposition(const CacheFigures& cache, const std::vector<std::string>& upstreams);

// A resolver that counts each query's outcome and latency, then hands the
// result on (same thread, same contract as inner).
std::shared_ptr<Resolver> metered(std::shared_ptr<Resolver> inner);

}  // namespace vantelmoor::dnsproxy::metrics
