// The status the helper prints for connect and status, and the reading of
// `wg show NAME dump` that feeds it.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/helper_contract.h"

namespace vantelmoor::linuxhelper {

using common::kStateConnected;
using common::kStateConnecting;
using common::kStateDisconnected;
using common::kStateDisconnecting;

// The JSON object printed on standard output: the helper contract's status
// object, and one member of this helper's own.
struct ControlStatus : common::HelperStatus {
  // How the configuration's DNS servers were applied ("systemd-resolved",
  // "resolvconf", "resolv.conf"); written only when present. The daemon
  // ignores members it does not know.
  std::optional<std::string> dns;
  // Which names go to the tunnel's servers: "full" (every name) or "split"
  // (only `dnsDomains`, the configuration's search domains, comma-separated);
  // written with `dns`.
  std::optional<std::string> dnsRouting;
  std::optional<std::string> dnsDomains;

  bool operator==(const ControlStatus&) const = default;
};

// Sets dns, dnsRouting and, for a split, dnsDomains (comma-separated).
void setDnsReport(ControlStatus& status, std::string_view method, std::string_view routing,
                  const std::vector<std::string>& splitDomains);

// Compact JSON text of the status, followed by one line feed.
std::string toJson(const ControlStatus& status);

// What the live interface says about its first peer.
struct InterfaceReading {
  std::optional<std::string> endpoint;      // absent when wg prints "(none)" or no peer
  std::int64_t latestHandshakeSeconds = 0;  // seconds since the epoch; 0 = never

  bool operator==(const InterfaceReading&) const = default;
};

// `wg show NAME dump` cut into lines (the final line feeds dropped) and each
// line into its tab-separated fields; nothing for an empty dump.
std::vector<std::vector<std::string_view>> wgDumpFields(std::string_view dump);

// Whether text is exactly one decimal number that fits in `out` (stored there).
template <class Number>
bool parseWholeNumber(std::string_view text, Number& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Reads the output of `wg show NAME dump`: one interface line of 4 tab-separated
// fields (private key, public key, listen port, fwmark), then one line of 8
// fields per peer (public key, preshared key, endpoint, allowed ips, latest
// handshake, rx bytes, tx bytes, keepalive). Returns nothing when the text
// does not have that shape. Written by hand: wg offers this dump as its
// machine-readable interface and no library reads it.
std::optional<InterfaceReading> parseWgDump(std::string_view dump);

// RFC 3339 text in UTC with whole seconds, e.g. "2026-12-16T13:30:00Z";
// nothing for a time outside the years 0000 to 9999.
std::optional<std::string> formatRfc3339Utc(std::int64_t secondsSinceEpoch);

// The status of an interface that is up: "connected", the peer's endpoint and
// its latest handshake (absent when there has been none).
ControlStatus connectedStatus(const InterfaceReading& reading, bool configLoaded,
                              std::string_view tunnelName, std::int64_t measuredAtMillis);

// Wall-clock time in whole milliseconds since the Unix epoch.
std::int64_t nowMillis();

}  // namespace vantelmoor::linuxhelper
