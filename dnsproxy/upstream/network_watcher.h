// Watches the kernel's routing tables for changes of address and route
// (rtnetlink), the moments when connections to the outside may have died
// without a word: a suspend and resume, another Wi-Fi, a VPN coming up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/unique_fd.h"

namespace vantelmoor::dnsproxy {

// Threads: one thread of its own, asleep in poll() between changes. The
// callback runs on it, once per burst of messages read together (a change
// of network sends many), never after stop() or the destructor returned.
class NetworkWatcher {
 public:
  using Callback = std::function<void()>;

  NetworkWatcher() = default;
  ~NetworkWatcher();
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  // Subscribes to IPv4/IPv6 address and route changes and starts the
  // thread. Returns an error text (no netlink socket, no thread), or none.
  // Call once.
  std::optional<std::string> start(Callback onChange);
  // Ends the thread. Idempotent.
  void stop();

 private:
  void run();

  common::UniqueFd netlink_;
  common::UniqueFd wake_;  // eventfd: stop() wakes the thread
  Callback onChange_;
  std::thread thread_;
};

}  // namespace vantelmoor::dnsproxy
