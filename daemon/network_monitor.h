// Noticing that the host's network changed or that it woke up: the kernel's
// routing messages (rtnetlink: default routes and addresses, IPv4 and IPv6),
// where a system bus exists, logind's PrepareForSleep(false) signal, and
// (inotify) another program rewriting /etc/resolv.conf, as NetworkManager
// and DHCP clients do when they apply their state: the helper's status then
// writes the tunnel's servers back.
// The daemon then reads the tunnel's status at once, so that the helper
// finds a peer whose name moved and watchers hear of the change, instead of
// waiting for the next periodic read.
//
// The monitor costs no thread: the netlink socket, the bus and inotify are read on
// the I/O thread it is given (the HTTP server's), and the change callback,
// which may block (a status read runs the helper), runs through the given
// blocking runner (the server's pool). Changes that come while the callback
// runs are one more call after it, never one per message.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
    // Its replacement or rewrite (and, where it is a symbolic link, its
    // target's) counts as a change; empty: not watched.
    std::string resolvConf{"/etc/resolv.conf"};
  };
  // Runs a job on some other thread; false when it could not be queued.
  using BlockingRunner = std::function<bool(std::function<void()>)>;
  // `onChange` runs through `runBlocking` after a network change or a
  // resume, at most one call at a time; it may block and must stay callable
  // until its last call has returned (the pool's jobs are waited for at
  // shutdown). Every other member runs on `executor`'s thread.
  NetworkMonitor(boost::asio::any_io_executor executor, BlockingRunner runBlocking,
                 std::function<void()> onChange, Options options);
  // close(). Must run on the I/O thread or after it has stopped.
  ~NetworkMonitor();
  // Closes the socket and the bus, so that the I/O thread can run out of
  // work; a call already running goes on, later ones never start. On the I/O
  // thread (the server's shutdown hook). Idempotent.
  void close();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Opens the netlink socket and subscribes (on the I/O thread, or before
  // it runs) to logind where a system bus
  // exists (a missing bus is no failure) and to resolv.conf's directory (a
  // failure there is logged, no failure). The netlink
  // socket failing is: its text, and nothing is watched.
  std::optional<std::string> start();
  bool watchingSleep() const { return bus_ != nullptr; }

 private:
  struct Shared;  // what the blocking calls share with the I/O thread

  void receive();
  void drain();
  void watchResolvConf();
  void waitForFileEvents();
  bool readFileEvents();
  void waitForBus();
  bool processBus();
  static void requestCall(const std::shared_ptr<Shared>& shared);

  boost::asio::any_io_executor executor_;
  Options options_;
  std::shared_ptr<Shared> shared_;
  boost::asio::generic::raw_protocol::socket netlink_;
  std::vector<unsigned char> buffer_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> busFd_;
  bool resumed_ = false;  // set by the bus callback during processBus
  // inotify: the watched (descriptor, file name) pairs, and its buffer.
  std::unique_ptr<boost::asio::posix::stream_descriptor> inotify_;
  std::vector<std::pair<int, std::string>> watchedFiles_;
  std::vector<char> eventBuffer_;
};

}  // namespace vantelmoor::daemon
