// A client that churns connections to a loopback TCP port without ever
// showing a token: threads of its own connect, optionally begin a header,
// keep up to `hold` connections each and close the oldest to open the next.
// The test's progress is gated on the number of connections made (waitFor),
// never on time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace vantelmoor::daemon::processtest {

struct ChurnOptions {
  int threads = 2;
  // Connections each thread keeps open at once; 0 closes each right after
  // connect (after the partial header, if any).
  std::size_t hold = 0;
  // Bytes sent on each connection right after connect: the start of a
  // header that never ends.
  std::string partial = "GET /v1/wireguard/status HTTP/1.1\r\n";
  // Connections per second for all threads together; 0: as fast as they go.
  std::uint64_t rate = 0;
};

class ConnectionChurn {
 public:
  ConnectionChurn(int port, ChurnOptions options) : port_(port), options_(std::move(options)) {
    for (int i = 0; i < options_.threads; ++i) threads_.emplace_back([this] { churn(); });
  }
  ~ConnectionChurn() { stop(); }
  ConnectionChurn(const ConnectionChurn&) = delete;
  ConnectionChurn& operator=(const ConnectionChurn&) = delete;

  // Waits until at least count connections have been made since start;
  // false when the guard passes first.
  bool waitFor(std::uint64_t count, std::chrono::seconds guard = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return made_.load() >= count; });
  }

  std::uint64_t made() const { return made_.load(); }
  // Connects that failed (the listen queue full, or out of ports).
  std::uint64_t failed() const { return failed_.load(); }

  void stop() {
    stopping_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void churn() {
    using Clock = std::chrono::steady_clock;
    std::deque<common::UniqueFd> held;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each thread's share of the rate, paced against its own start.
    const double perThread =
        options_.rate == 0 ? 0.0 : static_cast<double>(options_.rate) / options_.threads;
    const auto start = Clock::now();
    std::uint64_t mine = 0;
    while (!stopping_) {
      if (perThread > 0) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(mine / perThread));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
      }
      common::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ++mine;
      if (s.get() < 0 ||
          ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ++failed_;
        continue;
      }
      // RST on close: the churn must not run out of ports in TIME_WAIT.
      const linger hard{1, 0};
      ::setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      if (!options_.partial.empty()) {
        (void)::send(s.get(), options_.partial.data(), options_.partial.size(),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (options_.hold > 0) {
        held.push_back(std::move(s));
        if (held.size() > options_.hold) held.pop_front();
      }
      if (++made_ % 256 == 0) {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      }
    }
  }

  const int port_;
  const ChurnOptions options_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> made_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
};

}  // namespace vantelmoor::daemon::processtest
