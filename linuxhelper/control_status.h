// The status the helper prints for connect and status, and the reading of
// `wg show NAME dump` that feeds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantelmoor::linuxhelper {

inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateDisconnecting = "disconnecting";

// The JSON object printed on standard output (members in this order).
struct NetworkExtensionControlStatus {
  bool configLoaded = false;
  std::optional<std::string> configName;
  std::optional<std::string> endpoint;
  std::optional<std::string> latestHandshakeAt;
  std::int64_t measuredAt = 0;
  std::string state{kStateDisconnected};

  bool operator==(const NetworkExtensionControlStatus&) const = default;
};

// Compact JSON text of the status, followed by one line feed.
std::string toJson(const NetworkExtensionControlStatus& status);

// What the live interface says about its first peer.
struct InterfaceReading {
  std::optional<std::string> endpoint;      // absent when wg prints "(none)" or no peer
  std::int64_t latestHandshakeSeconds = 0;  // seconds since the epoch; 0 = never

  bool operator==(const InterfaceReading&) const = default;
};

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
NetworkExtensionControlStatus connectedStatus(const InterfaceReading& reading, bool configLoaded,
                                              std::string_view tunnelName,
                                              std::int64_t measuredAtMillis);

// Wall-clock time in whole milliseconds since the Unix epoch.
std::int64_t nowMillis();

}  // namespace vantelmoor::linuxhelper
