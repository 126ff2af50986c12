// The order and pace in which a connection tries a server's addresses, as
// browsers do (Happy Eyeballs v2, RFC 8305): a broken route to one address
// (a black-holed IPv6 path is common) costs one attempt delay, not the
// whole connect time-out.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

namespace vantelmoor::dnsproxy::upstream {

// The next attempt starts this long after the previous one started, unless
// that one failed earlier (RFC 8305 section 5: 250 ms recommended).
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

// The addresses in the order to try: IPv6 and IPv4 alternating, starting
// with the family of the first address, each family in its given order
// (RFC 8305 section 4). Duplicates are kept as given.
inline std::vector<boost::asio::ip::address> interleaveFamilies(
    const std::vector<boost::asio::ip::address>& addresses) {
  std::vector<boost::asio::ip::address> first;
  std::vector<boost::asio::ip::address> other;
  for (const auto& address : addresses) {
    (address.is_v6() == addresses.front().is_v6() ? first : other).push_back(address);
  }
  std::vector<boost::asio::ip::address> order;
  order.reserve(addresses.size());
  for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

}  // namespace vantelmoor::dnsproxy::upstream
