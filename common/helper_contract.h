// The host helper's side of its contract with the daemon: the state words
// and the status object that `VantelmoorNetworkHost connect` and `status`
// print on standard output. The daemon decodes it (daemon/helper_status),
// the Linux helper and the substitute write it; all three use these names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantelmoor::common {

// The five state words, compared byte for byte. A helper reports the first
// four; "error" is the daemon's own.
inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateDisconnecting = "disconnecting";
inline constexpr std::string_view kStateError = "error";

// Whether word is one of the five.
bool isTunnelState(std::string_view word);

// The status object's members, in the order a helper writes them.
inline constexpr std::string_view kMemberConfigLoaded = "configLoaded";
inline constexpr std::string_view kMemberConfigName = "configName";
inline constexpr std::string_view kMemberEndpoint = "endpoint";
inline constexpr std::string_view kMemberLatestHandshakeAt = "latestHandshakeAt";
inline constexpr std::string_view kMemberMeasuredAt = "measuredAt";
inline constexpr std::string_view kMemberState = "state";

struct HelperStatus {
  bool configLoaded = false;
  std::optional<std::string> configName;         // null when absent
  std::optional<std::string> endpoint;           // "HOST:PORT", null when absent
  std::optional<std::string> latestHandshakeAt;  // RFC 3339 UTC, null when never
  std::int64_t measuredAt = 0;                   // milliseconds since the epoch
  std::string state{kStateDisconnected};

  bool operator==(const HelperStatus&) const = default;
};

// The object as one line of compact JSON (members in the order above, then
// `extra` in its order; the daemon ignores members it does not know),
// followed by a line feed. Invalid UTF-8 in any text is replaced.
std::string helperStatusJson(const HelperStatus& status,
                             const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace vantelmoor::common
