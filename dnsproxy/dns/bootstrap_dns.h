// The DNS servers that resolve the DoH resolver's host names when the
// system's resolver must not be asked: "ADDR" or "ADDR:PORT" entries, as in
// --bootstrap-dns and the provider configuration's "bootstrapDns".
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantelmoor::dnsproxy {

struct BootstrapServer {
  boost::asio::ip::address address;
  std::uint16_t port = 53;
  bool operator==(const BootstrapServer&) const = default;
};

// One entry: "192.0.2.1", "192.0.2.1:5353", "2001:db8::1", "[2001:db8::1]"
// or "[2001:db8::1]:5353". Numeric addresses only (a name would need the
// very resolver this replaces); port 1 to 65535, default 53. Returns the
// server, or why the text is not one (the text quoted in it).
std::variant<BootstrapServer, std::string> parseBootstrapServer(std::string_view text);

// Every entry of a list, in order; the first bad one's reason otherwise.
std::variant<std::vector<BootstrapServer>, std::string> parseBootstrapServers(
    const std::vector<std::string>& entries);

// The entry in its canonical form, "ADDR:PORT" or "[V6]:PORT".
std::string toString(const BootstrapServer& server);

}  // namespace vantelmoor::dnsproxy
