// Noticing, on a status read, that the tunnel has gone quiet (after suspend,
// roaming or a network change) and nudging it: WireGuard shakes hands at
// least every two minutes while it sends, so a latest handshake older than
// the threshold while traffic went out means the peer is not being reached.
// The peer's endpoint host name, if it has one, is then resolved again and
// handed to WireGuard, which is what recovers a peer whose address changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  std::string configText;  // the configuration that is up
  PeerActivity peer;
  std::int64_t quietSeconds = 0;
  bool killSwitch = false;  // let a new endpoint address through the kill switch too
};

// Writes nothing itself: returns the lines for standard error (each ending
// in a line feed): the warning, and what was done about the endpoint. A
// host-name endpoint of that peer is resolved again and set with `wg set`
// (and added to the kill switch's endpoints first when it is on); a numeric
// endpoint is left to WireGuard, which keeps trying it.
std::string recoverStaleTunnel(const RecoveryRequest& request, const SpawnSettings& spawn);

}  // namespace vantelmoor::linuxhelper
