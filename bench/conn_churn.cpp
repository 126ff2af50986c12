// Connection churn without a token against a loopback TCP port, for
// bench/churn_bench.sh: says "under way" on standard error once READY
// connections were made (default 1,000), runs until standard input ends, then prints the
// connections made, the failed connects and the rate achieved.
//
// Usage: conn_churn PORT [RATE [THREADS [HOLD [READY]]]]   (RATE 0: as fast as it goes)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "testing/connection_churn.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: conn_churn PORT [RATE [THREADS [HOLD [READY]]]]\n");
    return 2;
  }
  vantelmoor::daemon::processtest::ChurnOptions options;
  if (argc > 2) options.rate = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) options.threads = std::atoi(argv[3]);
  if (argc > 4) options.hold = std::strtoull(argv[4], nullptr, 10);
  const std::uint64_t ready = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1000;
  const auto t0 = std::chrono::steady_clock::now();
  vantelmoor::daemon::processtest::ConnectionChurn churn(std::atoi(argv[1]), options);
  if (churn.waitFor(ready)) std::fprintf(stderr, "under way\n");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  churn.stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%llu connections, %llu failed, %.0f/s over %.1f s\n",
              static_cast<unsigned long long>(churn.made()),
              static_cast<unsigned long long>(churn.failed()), churn.made() / seconds, seconds);
  return 0;
}
