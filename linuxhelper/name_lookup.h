// Name look-ups with a deadline. The helper looks names up while the
// daemon waits for it (status runs under the daemon's status lock), so a
// silent DNS server must not hold it for the resolver's usual 5 s per try:
// every look-up here ends within its budget, answered or not.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantelmoor::linuxhelper {

// The budget of all look-ups of one helper step together.
inline constexpr std::chrono::milliseconds kNameLookupBudget{1000};

// A peer endpoint as written in the configuration ("host:port",
// "[v6]:port"), split into host and port.
struct EndpointHostPort {
  std::string host;
  std::string port;

  bool operator==(const EndpointHostPort&) const = default;
};

// A numeric endpoint address (UDP).
struct EndpointAddress {
  std::string address;  // numeric, without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  bool operator==(const EndpointAddress&) const = default;
};

// The endpoint as an address when its host is a numeric IPv4 or IPv6
// address and its port a number from 0 to 65535 (IPv6 in its canonical
// form); nothing for a host name.
std::optional<EndpointAddress> numericEndpoint(const EndpointHostPort& endpoint);

// One endpoint's answer: its addresses, or why there are none.
struct LookupResult {
  std::vector<EndpointAddress> addresses;
  std::string failure;  // e.g. "no answer within 1000 ms", "Domain name not found"

  bool ok() const { return failure.empty(); }
};

// Resolves every endpoint (numeric hosts are taken as they are) with
// c-ares, all at once, reading /etc/resolv.conf and /etc/hosts as the
// system's resolver does (`servers`, "ip:port,...", replaces the former's
// servers, for tests). Returns within `budget`: what is unanswered by then has failed.
// One result per endpoint, in their order. Runs on the calling thread; no
// thread of its own.
std::vector<LookupResult> lookupEndpoints(const std::vector<EndpointHostPort>& endpoints,
                                          std::chrono::milliseconds budget = kNameLookupBudget,
                                          const std::string& servers = "");

}  // namespace vantelmoor::linuxhelper
