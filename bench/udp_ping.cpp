// One DNS query at a time over UDP, back to back: the next query leaves as
// soon as the previous answer is in, as h2load does with one connection and
// one stream. Prints the mean round trip in milliseconds.
//
//   build/bench/udp_ping PORT [QUERIES]     (127.0.0.1, www.example.test A)
//
// dnsperf, asked for one query outstanding, leaves gaps between queries, so
// every one of them wakes an idle proxy and an idle upstream; this client
// keeps both as busy as h2load keeps the upstream, so the two figures
// compare. Written here because no packaged DNS client sends back to back
// and reports the mean.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/unique_fd.h"
#include "testing/dns_query.h"

namespace {

constexpr int kWarmUp = 500;
constexpr int kTimeoutMs = 2000;

// Sends the query with `id` and waits for the answer carrying it.
bool roundTrip(int fd, vantelmoor::dnsproxy::Bytes& query, std::uint16_t id) {
  query[0] = static_cast<std::uint8_t>(id >> 8);
  query[1] = static_cast<std::uint8_t>(id);
  if (::send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
    return false;
  }
  std::uint8_t answer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kTimeoutMs) <= 0) return false;
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n < 0) return false;
    if (n >= 2 && answer[0] == query[0] && answer[1] == query[1]) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: udp_ping PORT [QUERIES]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int queries = argc > 2 ? std::atoi(argv[2]) : 10000;
  vantelmoor::common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("udp_ping: socket");
    return 1;
  }
  auto query = vantelmoor::dnsproxy::testing::dnsQuery(0, "www.example.test");
  std::uint16_t id = 0;
  for (int i = 0; i < kWarmUp; ++i) {
    if (!roundTrip(fd.get(), query, ++id)) {
      std::fprintf(stderr, "udp_ping: no answer within 2 s\n");
      return 1;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < queries; ++i) {
    if (!roundTrip(fd.get(), query, ++id)) {
      std::fprintf(stderr, "udp_ping: no answer within 2 s\n");
      return 1;
    }
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  std::printf("%.4f\n", elapsed.count() / queries);
  return 0;
}
