// Following the peer on a status read. A peer's endpoint host name is
// resolved again on every read and WireGuard is given the new address when
// the name has moved (after suspend, roaming or a network change the
// daemon reads the status at once). And a tunnel that has gone quiet is
// reported: WireGuard shakes hands at least every two minutes while it
// sends, so a latest handshake older than the threshold while traffic went
// out means the peer is not being reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "name_lookup.h"
#include "process.h"

namespace vantelmoor::linuxhelper {

// The default threshold; VANTELMOOR_STALE_HANDSHAKE_SECONDS changes it.
inline constexpr std::int64_t kStaleHandshakeSeconds = 180;

// The first peer of `wg show NAME dump`, as far as the watch needs it.
struct PeerActivity {
  std::string publicKey;
  std::int64_t latestHandshakeSeconds = 0;  // 0: never
  std::uint64_t txBytes = 0;

  bool operator==(const PeerActivity&) const = default;
};
std::optional<PeerActivity> firstPeerActivity(std::string_view dump);

// How long the tunnel has been quiet, in seconds, when that is longer than
// `thresholdSeconds` and traffic was sent; nothing otherwise. A peer that
// never shook hands is measured from `upSinceSeconds`, the moment the tunnel
// came up.
std::optional<std::int64_t> staleForSeconds(const PeerActivity& peer, std::int64_t nowSeconds,
                                            std::int64_t upSinceSeconds,
                                            std::int64_t thresholdSeconds);

struct RecoveryRequest {
  std::string tunnel;
  PeerActivity peer;
  std::int64_t quietSeconds = 0;
};

// Writes nothing itself: returns the warning for standard error (ending in a
// line feed). followEndpointNames, which status runs next, deals with the
// endpoint.
std::string recoverStaleTunnel(const RecoveryRequest& request);

struct EndpointFollowRequest {
  std::string tunnel;
  std::string_view configText;  // the configuration that is up
  std::string_view dump;        // `wg show NAME dump`: the endpoints in use
  bool killSwitch = false;      // let a new endpoint address through the kill switch too
  bool reportFailures = false;  // say so when a name does not resolve
};

// Resolves the host-name endpoints of the configuration's peers again (one
// look-up for all, within `budget`) and, for each peer whose endpoint in use
// is none of its name's addresses, sets the first of them with `wg set`
// (adding it to the kill switch first when that is on). Numeric endpoints
// are left to WireGuard, and so is a name that does not resolve: the
// endpoint in use stays. Returns the lines for standard error: what was
// set, and, with reportFailures, the names that did not resolve.
std::string followEndpointNames(const EndpointFollowRequest& request, const SpawnSettings& spawn,
                                std::chrono::milliseconds budget = kNameLookupBudget);

}  // namespace vantelmoor::linuxhelper
