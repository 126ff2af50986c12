// One look-up of a host name's addresses, on an Asio event loop: through
// given DNS servers (c-ares), or through the system's resolver.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap_dns.h"

namespace vantelmoor::dnsproxy::upstream {

struct LookupResult {
  std::vector<boost::asio::ip::address> addresses;  // in the order to try; empty on failure
  // The shortest TTL of the records (none for the system's resolver, which
  // does not tell).
  std::optional<std::chrono::seconds> ttl;
  std::string error;  // why there are no addresses ("Domain name not found", ...)
};

// Time limit of a look-up through DNS servers: each try waits this long
// (c-ares doubles it per round over the servers), two tries per server.
inline constexpr std::chrono::milliseconds kLookupTryTimeout{1000};

// Looks `host` up (A and AAAA) through `servers` only, over UDP with TCP
// after a truncated answer; never reads /etc/hosts nor asks the system's
// resolver. c-ares is driven on `ioc` through its socket-state callback:
// no thread of its own. done is called exactly once, on ioc's thread,
// never inside this call; the look-up keeps itself alive until then (or
// until ioc is destroyed with it pending, when done is dropped uncalled).
void lookUpWithServers(boost::asio::io_context& ioc, const std::vector<BootstrapServer>& servers,
                       const std::string& host, std::function<void(LookupResult)> done);

// Looks `host` up through the system's resolver (getaddrinfo on Asio's
// resolver thread of ioc). Same contract as lookUpWithServers.
void lookUpWithSystem(boost::asio::io_context& ioc, const std::string& host,
                      std::function<void(LookupResult)> done);

}  // namespace vantelmoor::dnsproxy::upstream
