// Parsing of the bootstrap DNS server entries.
#include "bootstrap_dns.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <optional>

namespace vantelmoor::dnsproxy {

namespace {

namespace ip = boost::asio::ip;

// inet_pton, not make_address: it takes neither scope ids nor other
// spellings the resolver library would read differently.
std::optional<ip::address> numericAddress(const std::string& text, bool v6) {
  if (v6) {
    ip::address_v6::bytes_type bytes{};
    // inet_pton writes network byte order, which is what bytes_type holds, so no swap is needed.
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return ip::address(ip::address_v6(bytes));
  }
  ip::address_v4::bytes_type bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return ip::address(ip::address_v4(bytes));
}

std::optional<std::uint16_t> portNumber(std::string_view text) {
  // At most five characters keeps the value far below unsigned overflow. Leading zeros pass within
  // that length: "00053" gives 53.
  if (text.empty() || text.size() > 5 || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so comparing end is what refuses
  // "053x", where 53 is read and "x" is left.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::variant<BootstrapServer, std::string> parseBootstrapServer(std::string_view text) {
  const auto bad = [&](const char* why) { return "\"" + std::string(text) + "\": " + why; };
  // This also guards text.front() below, which needs a non-empty view.
  if (text.empty()) return std::string("empty server address");
  // inet_pton reads a C string and would stop at a NUL, taking only the part before it as the
  // address.
  if (text.find('\0') != std::string_view::npos) return bad("not a numeric IP address");
  std::string host;
  std::string_view port;
  bool v6 = false;
  bool hasPort = false;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("missing \"]\"");
    // In "[::1]:53" close is 4, so three characters are taken from index 1. "[]" gives an empty
    // host, which numericAddress refuses.
    host = std::string(text.substr(1, close - 1));
    v6 = true;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("expected \":PORT\" after \"]\"");
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (const std::size_t colon = text.find(':'); colon == std::string_view::npos) {
    host = std::string(text);
  } else if (text.find(':', colon + 1) == std::string_view::npos) {
    // With exactly one colon this cannot be IPv6, whose shortest form "::" already has two, so the
    // colon must introduce a port.
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    hasPort = true;
  } else {
    // Two or more colons without brackets are all address: "::1:53" is the address ::1:53, not ::1
    // with port 53.
    host = std::string(text);  // a bare IPv6 address: no port
    v6 = true;
  }
  BootstrapServer server;
  const std::optional<ip::address> address = numericAddress(host, v6);
  // The address is judged before the port, so an entry wrong in both reports the address.
  if (!address) return bad(v6 ? "not a numeric IPv6 address" : "not a numeric IP address");
  server.address = *address;
  if (hasPort) {
    const std::optional<std::uint16_t> number = portNumber(port);
    if (!number) return bad("the port must be a number from 1 to 65535");
    server.port = *number;
  }
  return server;
}

std::variant<std::vector<BootstrapServer>, std::string> parseBootstrapServers(
    const std::vector<std::string>& entries) {
  std::vector<BootstrapServer> servers;
  servers.reserve(entries.size());
  for (const std::string& entry : entries) {
    auto parsed = parseBootstrapServer(entry);
    // Servers parsed so far are dropped: the caller gets the whole list or one reason, never a
    // partial list. An empty list gives an empty vector.
    if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
    servers.push_back(std::get<BootstrapServer>(parsed));
  }
  return servers;
}

std::string toString(const BootstrapServer& server) {
  const std::string address = server.address.to_string();
  // The brackets keep the address's colons apart from the port's. The port is written even when it
  // is the default.
  return (server.address.is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(server.port);
}

}  // namespace vantelmoor::dnsproxy
