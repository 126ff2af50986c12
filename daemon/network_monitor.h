// Noticing that the host's network changed or that it woke up: the kernel's
// routing messages (rtnetlink: default routes and addresses, IPv4 and IPv6)
// and, where a system bus exists, logind's PrepareForSleep(false) signal.
// The daemon then reads the tunnel's status at once, so that the helper
// finds a peer whose name moved and watchers hear of the change, instead of
// waiting for the next periodic read.
//
// The monitor has one thread of its own with an Asio I/O context: the
// netlink socket and the bus are read there, and the change callback runs
// there too and may block (a status read runs the helper). Changes that come
// while the callback runs are one more call after it, never one per message.
#pragma once

#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;
struct sd_bus_slot;

namespace vantelmoor::daemon {

// What one batch of rtnetlink messages says. `tunnelIndex` is the
// interface index of the daemon's own tunnel (0 when it has none): its
// addresses come and go with connect and disconnect and are no network
// change.
struct RouteChangeFilter {
  unsigned tunnelIndex = 0;
};
// True when `bytes` (one datagram from a NETLINK_ROUTE socket) holds a
// default route added or removed in the main table, or an address added or
// removed on another interface than the tunnel's. Malformed messages end
// the walk.
bool isNetworkChange(const unsigned char* bytes, std::size_t size, const RouteChangeFilter& filter);

class NetworkMonitor {
 public:
  struct Options {
    std::string tunnelInterface;  // its own address changes are ignored
    bool watchSleep = true;       // subscribe to logind on the system bus
  };
  // `onChange` runs on the monitor's thread, after a network change or a
  // resume, at most once at a time; it may block. Nothing runs before
  // start() nor after the destructor returned.
  NetworkMonitor(std::function<void()> onChange, Options options);
  // Stops the thread and waits for it (and for a callback that runs).
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Opens the netlink socket, subscribes to logind where a system bus
  // exists, and starts the thread. Returns what could not be watched (the
  // bus missing is not a failure; log lines say so); the netlink socket
  // failing is: the text, and nothing is watched.
  std::optional<std::string> start();
  bool watchingSleep() const { return bus_ != nullptr; }

 private:
  void receive();
  void drainAndNotify();
  void waitForBus();
  bool processBus();

  std::function<void()> onChange_;
  Options options_;
  boost::asio::io_context ioc_;
  boost::asio::generic::raw_protocol::socket netlink_;
  std::vector<unsigned char> buffer_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> busFd_;
  bool resumed_ = false;  // set by the bus callback during processBus
  std::thread thread_;
};

}  // namespace vantelmoor::daemon
