// The DoH resolver on its own, against a real DoH server: how many exchanges
// per second our HTTP/2 client carries with many queries outstanding, and how
// long one exchange takes when queries go one at a time. bench/proxy_bench.sh
// runs it next to the whole proxy and to h2load in the same run, so the part
// of the proxy's cost that is the HTTP/2 client itself is measured, not
// guessed.
//
//   SSL_CERT_FILE=ca.pem VANTELMOOR_BENCH_DOH_URL=https://127.0.0.1:18443/dns-query
//       build/bench/resolver_bench
//
// Every answer is checked to be an answer (not an error); a failed exchange
// ends the benchmark with an error instead of counting.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "doh_resolver.h"
#include "testing/dns_query.h"

namespace {

using vantelmoor::dnsproxy::Bytes;
using vantelmoor::dnsproxy::DoHResolver;
using vantelmoor::dnsproxy::QueryResult;

// www.example.test IN A, the query bench/proxy_bench.sh sends everywhere.
const Bytes kQuery = vantelmoor::dnsproxy::testing::dnsQuery(0x1234, "www.example.test");

std::string endpoint() {
  const char* url = std::getenv("VANTELMOOR_BENCH_DOH_URL");
  return url ? url : "https://127.0.0.1:18443/dns-query";
}

// Counts queries in flight and lets the benchmark thread wait for room or
// for the last one; remembers the first failure.
class Window {
 public:
  void acquire(std::size_t limit) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inFlight_ < limit; });
    ++inFlight_;
  }
  void release(const QueryResult& result) {
    std::lock_guard lock(mu_);
    if (!result.answer && failure_.empty()) {
      failure_ = result.error ? result.error->errorDescription() : "no answer";
    }
    --inFlight_;
    cv_.notify_all();
  }
  void drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inFlight_ == 0; });
  }
  std::string failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t inFlight_ = 0;
  std::string failure_;
};

// One resolver for the whole run, so its connections are reused across
// benchmarks as the proxy reuses them across queries.
DoHResolver& resolver() {
  static auto* r = new DoHResolver(endpoint(), 5.0);
  return *r;
}

// state.range(0) queries outstanding at all times; one iteration is one
// exchange, so items/s is exchanges per second and time/iteration with one
// outstanding is the mean time of one exchange.
void BM_ResolverExchanges(benchmark::State& state) {
  const auto outstanding = static_cast<std::size_t>(state.range(0));
  DoHResolver& r = resolver();
  Window window;
  // Warm up: the connections are open before timing starts.
  for (int i = 0; i < 4; ++i) {
    window.acquire(1);
    r.query(kQuery, [&window](QueryResult result) { window.release(result); });
  }
  window.drain();
  for (auto _ : state) {
    window.acquire(outstanding);
    r.query(kQuery, [&window](QueryResult result) { window.release(result); });
  }
  window.drain();
  if (const std::string failure = window.failure(); !failure.empty()) {
    state.SkipWithError(failure.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// The outstanding counts of bench/proxy_bench.sh's sweep (4 clients × 1 … 100).
BENCHMARK(BM_ResolverExchanges)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(20)
    ->Arg(40)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
