/*
 * Turns proxy events into numbers and the numbers into scrape text. Events go through add() and
 * sub() into the calling thread's Block, which total() sums under the registry lock together with
 * what ended threads left. A second registry maps upstream URLs to meters and remembers the URL in
 * use; it has its own mutex. MeteredResolver feeds the upstream outcome and latency counters by
 * wrapping another resolver's callback. exposition() reads both registries and the caller's cache
 * figures, one counter at a time, so a scrape taken under load is not a single instant's snapshot.
 */
#include "proxy_metrics.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "doh_url.h"

namespace vantelmoor::dnsproxy::metrics {

namespace {

// The enum reserves 16 places for rcodes and 13 for latency buckets, so this is 10 + 16 + 13 = 39
// slots.
constexpr std::size_t kCounters = static_cast<std::size_t>(Counter::kCount);

// The alignment rounds the size up to whole 64-byte units, so two threads' blocks never share one.
struct alignas(64) Block {
  std::array<std::atomic<std::uint64_t>, kCounters> values{};
};

// Every live thread's block, and what ended threads counted.
struct Registry {
  // Guards the list and keeps its blocks alive while they are summed. It is not recursive, and a
  // thread's first add() takes it, so don't count while holding it.
  std::mutex mu;
  std::vector<Block*> live;
  Block retired;
};

Registry& registry() {
  static auto* instance = new Registry;  // never destroyed: threads may outlive statics
  return *instance;
}

// The calling thread's block, registered on first use and folded into the
// retired block when the thread ends.
struct ThreadBlock {
  ThreadBlock() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.live.push_back(&block);
  }
  // Folding and removal happen under one lock, so total() finds this thread's counts either in its
  // block or in the retired one, never in both or neither.
  ~ThreadBlock() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (std::size_t i = 0; i < kCounters; ++i) {
      r.retired.values[i].fetch_add(block.values[i].load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
    }
    // The block's storage ends with the thread; a pointer left in the list would make the next
    // total() read freed memory.
    std::erase(r.live, &block);
  }
  Block block;
};

Block& threadBlock() {
  // Only a thread's first call constructs this and takes the registry lock; later calls go
  // straight to the block.
  thread_local ThreadBlock mine;
  return mine.block;
}

// Indexes the runs of counters that have only their first member named: at(kAnswersRcode0, 3) is
// slot 10 + 3 = 13. The caller keeps the offset within the run.
Counter at(Counter first, std::size_t offset) {
  return static_cast<Counter>(static_cast<std::size_t>(first) + offset);
}

class MeteredResolver final : public Resolver {
 public:
  explicit MeteredResolver(std::shared_ptr<Resolver> inner) : inner_(std::move(inner)) {}
  void query(Bytes message, std::function<void(QueryResult)> done) override {
    // The clock is read before inner is called, so time spent inside that call counts too. The
    // lambda captures no `this`, so the callback doesn't need this wrapper to be still alive.
    inner_->query(std::move(message), [start = std::chrono::steady_clock::now(),
                                       done = std::move(done)](QueryResult result) {
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      add(Counter::kUpstreamLatencyMicros, static_cast<std::uint64_t>(micros));
      // Finds the first bound not below the latency: 3000 µs passes 1000 and 2500 and stops at
      // 5000, bucket 2. A latency equal to a bound stays in that bucket, as `le` requires; above 5
      // s the index ends at 12, the +Inf bucket.
      std::size_t bucket = 0;
      while (bucket < std::size(kLatencyBounds) && micros > kLatencyBounds[bucket] * 1e6) ++bucket;
      add(at(Counter::kLatencyBucket0, bucket));
      switch (UpstreamMeter::outcomeOf(result)) {
        case UpstreamMeter::Outcome::kAnswer:
          add(Counter::kUpstreamAnswer);
          break;
        case UpstreamMeter::Outcome::kInvalidResponse:
          add(Counter::kUpstreamInvalidResponse);
          break;
        default:
          add(Counter::kUpstreamTransportError);
          break;
      }
      // Comes last because the result is moved away here, after outcomeOf() has read it.
      done(std::move(result));
    });
  }

 private:
  std::shared_ptr<Resolver> inner_;
};

// The format wants these two lines once per metric name, ahead of its samples.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string& out, const std::string& name, std::uint64_t value) {
  out += name + " " + std::to_string(value) + "\n";
}

// A label value with \, " and newline escaped.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only the backslash is added here; the character itself follows below, so a"b becomes a\"b. A
    // newline is replaced outright.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

void add(Counter counter, std::uint64_t n) {
  threadBlock().values[static_cast<std::size_t>(counter)].fetch_add(n, std::memory_order_relaxed);
}

void sub(Counter counter, std::uint64_t n) {
  // Unsigned atomics wrap: taking 1 from a block that holds 0 leaves 2^64 - 1, which gauge()
  // allows for.
  threadBlock().values[static_cast<std::size_t>(counter)].fetch_sub(n, std::memory_order_relaxed);
}

void UpstreamMeter::count(Outcome outcome) {
  static std::atomic<std::size_t> nextSlot{0};
  // Threads are numbered as they first count, and the number holds for every meter. With 8 slots
  // the ninth thread shares slot 0 with the first; the atomic add keeps the sum right.
  thread_local std::size_t slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  slots_[slot].values[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t UpstreamMeter::total(Outcome outcome) const {
  std::uint64_t sum = 0;
  for (const Slot& slot : slots_) {
    sum += slot.values[static_cast<std::size_t>(outcome)].load(std::memory_order_relaxed);
  }
  return sum;
}

UpstreamMeter::Outcome UpstreamMeter::outcomeOf(const QueryResult& result) {
  // An answer wins over an error, and a result with neither counts as a transport error.
  if (result.answer) return Outcome::kAnswer;
  if (result.error && result.error->kind == DoHError::Kind::kInvalidResponse) {
    return Outcome::kInvalidResponse;
  }
  return Outcome::kTransportError;
}

namespace {

struct UpstreamRegistry {
  std::mutex mu;
  // The meters are held by pointer and no entry is erased, so an address handed out stays valid as
  // the map grows.
  std::map<std::string, std::unique_ptr<UpstreamMeter>> meters;
  std::string inUse;
};

UpstreamRegistry& upstreamRegistry() {
  static auto* instance = new UpstreamRegistry;  // never destroyed, as the blocks
  return *instance;
}

}  // namespace

UpstreamMeter* upstreamMeter(const std::string& url) {
  UpstreamRegistry& r = upstreamRegistry();
  std::lock_guard lock(r.mu);
  // Looked up before the limit is checked, so a known URL keeps its meter when the map is full.
  // Only a new URL gets nullptr, which callers must handle.
  if (auto it = r.meters.find(url); it != r.meters.end()) return it->second.get();
  if (r.meters.size() >= kMaxMeteredUpstreams) return nullptr;
  return r.meters.emplace(url, std::make_unique<UpstreamMeter>()).first->second.get();
}

void noteUpstreamInUse(const std::string& url) {
  UpstreamRegistry& r = upstreamRegistry();
  std::lock_guard lock(r.mu);
  r.inUse = url;
}

void countAnswer(const Bytes& answer) {
  // The rcode is the low four bits of the fourth header byte: 0x83 gives 3, NXDOMAIN. Anything
  // shorter has no such byte and is not counted.
  if (answer.size() < 4) return;
  add(at(Counter::kAnswersRcode0, answer[3] & 0x0F));
}

std::uint64_t total(Counter counter) {
  const auto i = static_cast<std::size_t>(counter);
  Registry& r = registry();
  // Keeps threads from ending and taking their blocks away mid-sum. Counting threads don't wait
  // for it, so an add made meanwhile may or may not be included.
  std::lock_guard lock(r.mu);
  std::uint64_t sum = r.retired.values[i].load(std::memory_order_relaxed);
  for (const Block* block : r.live) sum += block->values[i].load(std::memory_order_relaxed);
  return sum;
}

namespace {

// A gauge's sum: +1 and -1 may have landed in different blocks, so the
// unsigned sum wraps; read as signed, it is the count (never below 0).
std::uint64_t gauge(Counter counter) {
  // A connection opened on one thread and closed on another leaves 1 and 2^64 - 1, which sum to 0.
  // A scrape that sees the close but not the open reads -1 and reports 0.
  const auto value = static_cast<std::int64_t>(total(counter));
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

std::string exposition(const CacheFigures& cache, const std::vector<std::string>& upstreams) {
  // Indexed by rcode, in step with the counters from kAnswersRcode0; 12 to 15 are labelled by
  // number.
  static constexpr const char* kRcodes[16] = {
      "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",  "NOTIMP", "REFUSED", "YXDOMAIN", "YXRRSET",
      "NXRRSET", "NOTAUTH", "NOTZONE",  "DSOTYPENI", "12",     "13",      "14",       "15"};
  std::string out;
  family(out, "vantelmoor_dnsproxy_queries_total", "counter",
         "DNS queries received from clients, by transport.");
  sample(out, "vantelmoor_dnsproxy_queries_total{transport=\"udp\"}", total(Counter::kQueriesUdp));
  sample(out, "vantelmoor_dnsproxy_queries_total{transport=\"tcp\"}", total(Counter::kQueriesTcp));
  family(out, "vantelmoor_dnsproxy_answers_total", "counter",
         "DNS answers sent to clients, by rcode.");
  for (std::size_t rcode = 0; rcode < 16; ++rcode) {
    sample(out, std::string("vantelmoor_dnsproxy_answers_total{rcode=\"") + kRcodes[rcode] + "\"}",
           total(at(Counter::kAnswersRcode0, rcode)));
  }
  family(out, "vantelmoor_dnsproxy_dropped_total", "counter",
         "Client messages given no answer, by reason.");
  sample(out, "vantelmoor_dnsproxy_dropped_total{reason=\"malformed\"}",
         total(Counter::kDroppedMalformed));
  sample(out, "vantelmoor_dnsproxy_dropped_total{reason=\"upstream_failed\"}",
         total(Counter::kDroppedNoAnswer));
  family(out, "vantelmoor_dnsproxy_cache_hits_total", "counter",
         "Queries answered from the cache.");
  sample(out, "vantelmoor_dnsproxy_cache_hits_total", cache.hits);
  family(out, "vantelmoor_dnsproxy_cache_misses_total", "counter",
         "Cacheable queries not answered from the cache.");
  sample(out, "vantelmoor_dnsproxy_cache_misses_total", cache.misses);
  family(out, "vantelmoor_dnsproxy_cache_stale_total", "counter",
         "Expired answers given while the upstream failed or was slow.");
  sample(out, "vantelmoor_dnsproxy_cache_stale_total", cache.stale);
  family(out, "vantelmoor_dnsproxy_cache_prefetches_total", "counter",
         "Entries refreshed in the background before they expired.");
  sample(out, "vantelmoor_dnsproxy_cache_prefetches_total", cache.prefetches);
  family(out, "vantelmoor_dnsproxy_cache_entries", "gauge", "Answers kept in the cache.");
  sample(out, "vantelmoor_dnsproxy_cache_entries", cache.entries);
  family(out, "vantelmoor_dnsproxy_upstream_requests_total", "counter",
         "DoH exchanges with the upstream, by outcome.");
  sample(out, "vantelmoor_dnsproxy_upstream_requests_total{outcome=\"answer\"}",
         total(Counter::kUpstreamAnswer));
  sample(out, "vantelmoor_dnsproxy_upstream_requests_total{outcome=\"transport_error\"}",
         total(Counter::kUpstreamTransportError));
  sample(out, "vantelmoor_dnsproxy_upstream_requests_total{outcome=\"invalid_response\"}",
         total(Counter::kUpstreamInvalidResponse));
  family(out, "vantelmoor_dnsproxy_upstream_url_requests_total", "counter",
         "DoH exchanges with each configured upstream URL, by outcome.");
  std::string inUse;
  {
    // Copied in a scope of its own: upstreamMeter() below locks the same mutex, and holding it
    // here would deadlock.
    UpstreamRegistry& r = upstreamRegistry();
    std::lock_guard lock(r.mu);
    inUse = r.inUse;
  }
  for (const std::string& url : upstreams) {
    // Creates the meter if the URL has none yet, so a scrape can use up one of the limited places.
    // Without a meter the samples read 0.
    const UpstreamMeter* meter = upstreamMeter(url);
    static constexpr std::pair<UpstreamMeter::Outcome, const char*> kOutcomes[] = {
        {UpstreamMeter::Outcome::kAnswer, "answer"},
        {UpstreamMeter::Outcome::kTransportError, "transport_error"},
        {UpstreamMeter::Outcome::kInvalidResponse, "invalid_response"}};
    for (const auto& [outcome, name] : kOutcomes) {
      sample(out,
             "vantelmoor_dnsproxy_upstream_url_requests_total{url=\"" + escaped(redactedUrl(url)) +
                 "\",outcome=\"" + name + "\"}",
             meter != nullptr ? meter->total(outcome) : 0);
    }
  }
  family(out, "vantelmoor_dnsproxy_upstream_in_use", "gauge",
         "1 for the configured upstream URL that new exchanges go to, 0 for the others.");
  for (const std::string& url : upstreams) {
    // The comparison uses the full URL text; only the label is redacted.
    sample(out, "vantelmoor_dnsproxy_upstream_in_use{url=\"" + escaped(redactedUrl(url)) + "\"}",
           url == inUse ? 1 : 0);
  }
  family(out, "vantelmoor_dnsproxy_upstream_connections", "gauge",
         "Open connections to the upstreams, by HTTP version.");
  sample(out, "vantelmoor_dnsproxy_upstream_connections{http_version=\"2\"}",
         gauge(Counter::kUpstreamConnectionsHttp2));
  sample(out, "vantelmoor_dnsproxy_upstream_connections{http_version=\"1.1\"}",
         gauge(Counter::kUpstreamConnectionsHttp1));
  family(out, "vantelmoor_dnsproxy_upstream_latency_seconds", "histogram",
         "Time from sending a query upstream to its outcome.");
  std::uint64_t cumulative = 0;
  for (std::size_t bucket = 0; bucket < kLatencyBuckets; ++bucket) {
    // Each counter holds its own bucket alone, while the histogram format wants running totals: 2,
    // 3, 1 is written as 2, 5, 6.
    cumulative += total(at(Counter::kLatencyBucket0, bucket));
    std::string bound = "+Inf";
    if (bucket < std::size(kLatencyBounds)) {
      char text[32];
      std::snprintf(text, sizeof text, "%g", kLatencyBounds[bucket]);
      bound = text;
    }
    sample(out, "vantelmoor_dnsproxy_upstream_latency_seconds_bucket{le=\"" + bound + "\"}",
           cumulative);
  }
  char sum[64];
  // Stored as whole microseconds, written as seconds: 1234567 becomes 1.234567.
  std::snprintf(sum, sizeof sum, "%.6f",
                static_cast<double>(total(Counter::kUpstreamLatencyMicros)) / 1e6);
  out += std::string("vantelmoor_dnsproxy_upstream_latency_seconds_sum ") + sum + "\n";
  // Reuses the running total, so the count equals the +Inf bucket even if queries finish during
  // the scrape.
  sample(out, "vantelmoor_dnsproxy_upstream_latency_seconds_count", cumulative);
  family(out, "vantelmoor_dnsproxy_upstream_info", "gauge",
         "The configured upstream URLs, in the order they are tried (1 each).");
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    sample(out,
           "vantelmoor_dnsproxy_upstream_info{url=\"" + escaped(redactedUrl(upstreams[i])) +
               "\",order=\"" + std::to_string(i) + "\"}",
           1);
  }
  return out;
}

// The wrapper shares ownership of inner and calls it unchecked, so inner must not be null.
std::shared_ptr<Resolver> metered(std::shared_ptr<Resolver> inner) {
  return std::make_shared<MeteredResolver>(std::move(inner));
}

}  // namespace vantelmoor::dnsproxy::metrics
