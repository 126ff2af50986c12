// The addresses of the DoH resolver's host names, kept for their TTL and
// shared by the resolver's engines.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap_dns.h"
#include "host_lookup.h"
#include "platform.h"
#include "upstream_clock.h"

namespace vantelmoor::dnsproxy::upstream {

// Each name is looked up through the bootstrap servers when there are any
// (never then through the system's resolver), else through the system's
// resolver. Its addresses are kept for their TTL, at least `minTtl` (the
// system's resolver tells no TTL: `minTtl`). Once three quarters of that
// has passed, the next request for the name starts a look-up in the
// background and is answered at once with the addresses at hand; they stay
// in use, however old, while look-ups fail. So a proxy that is the
// system's resolver itself never waits on its own upstream's name once it
// has known it. Only a name never resolved makes a request wait (one
// look-up for every request then waiting) and can fail.
//
// Thread-safe: engines on different loops share one instance; a look-up
// runs on the loop of the request that started it.
class HostAddresses : public std::enable_shared_from_this<HostAddresses> {
 public:
  using Addresses = std::vector<boost::asio::ip::address>;
  // addresses non-empty, or error says why there are none.
  using Done = std::function<void(const Addresses& addresses, const std::string& error)>;

  // now: the time (upstream_clock.h), for the addresses' TTLs.
  static std::shared_ptr<HostAddresses> create(std::vector<BootstrapServer> servers,
                                               std::chrono::seconds minTtl, Now now = steadyNow());
  HostAddresses(const HostAddresses&) = delete;
  HostAddresses& operator=(const HostAddresses&) = delete;

  // The addresses of `host`, in the order to try. done is called exactly
  // once, on ioc's thread, never inside resolve(). Until then the request
  // counts as work of ioc (a work guard), so ioc.run() does not return
  // before it, even when the look-up runs on another loop; ioc must not be
  // stopped meanwhile.
  void resolve(boost::asio::io_context& ioc, const std::string& host, Done done);

  // `address` of `host` answered first: from now on it leads the host's
  // addresses (also after the next look-up, while it is among them). Any
  // thread.
  void prefer(const std::string& host, const boost::asio::ip::address& address);

 private:
  HostAddresses(std::vector<BootstrapServer> servers, std::chrono::seconds minTtl, Now now);

  using Clock = std::chrono::steady_clock;
  // A request waiting for a look-up, perhaps one on another loop: its
  // loop keeps running until the answer is posted to it.
  struct Waiter {
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    Done done;
  };
  struct Entry {
    Addresses addresses;
    std::optional<boost::asio::ip::address> preferred;  // put first
    Clock::time_point refreshAt;                        // the next request looks the name up again
    bool lookingUp = false;
    std::vector<Waiter> waiters;  // requests waiting for a first answer
  };

  void startLookup(boost::asio::io_context& ioc, const std::string& host);
  void finished(const std::string& host, LookupResult result);
  // Moves entry.preferred, when it is among entry.addresses, to the front.
  static void putPreferredFirst(Entry& entry);

  const std::vector<BootstrapServer> servers_;
  const std::chrono::seconds minTtl_;
  const Logger logger_;
  const Now now_;
  std::mutex mu_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

}  // namespace vantelmoor::dnsproxy::upstream
