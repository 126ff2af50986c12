#include "handshake_watch.h"

#include <arpa/inet.h>

#include <variant>
#include <vector>

#include "config_scan.h"
#include "control_status.h"
#include "failure_summary.h"
#include "kill_switch.h"

namespace vantelmoor::linuxhelper {

namespace {

bool isNumericAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The Endpoint of the [Peer] whose PublicKey is `publicKey`.
std::optional<EndpointHostPort> endpointOfPeer(std::string_view configText,
                                               const std::string& publicKey) {
  const auto entries = configEntries(configText);
  for (const auto& key : entries) {
    if (key.section != "Peer" || !keyIs(key.key, "PublicKey") || key.value != publicKey) {
      continue;
    }
    for (const auto& e : entries) {
      if (e.sectionNumber == key.sectionNumber && keyIs(e.key, "Endpoint")) {
        return splitEndpoint(e.value);
      }
    }
  }
  return std::nullopt;
}

std::string whyItFailed(const ChildOutcome& r, std::string_view program) {
  std::string why = r.started ? firstRelevantLine(r.err) : r.startError;
  if (why.empty()) why = std::string(program) + " exited with status " + std::to_string(r.exitCode);
  return why;
}

}  // namespace

std::optional<PeerActivity> firstPeerActivity(std::string_view dump) {
  const auto lines = wgDumpFields(dump);
  if (lines.size() < 2) return std::nullopt;
  const auto& fields = lines[1];
  if (fields.size() != 8) return std::nullopt;
  PeerActivity peer;
  peer.publicKey = std::string(fields[0]);
  if (peer.publicKey.empty() || !parseWholeNumber(fields[4], peer.latestHandshakeSeconds) ||
      peer.latestHandshakeSeconds < 0 || !parseWholeNumber(fields[6], peer.txBytes)) {
    return std::nullopt;
  }
  return peer;
}

std::optional<std::int64_t> staleForSeconds(const PeerActivity& peer, std::int64_t nowSeconds,
                                            std::int64_t upSinceSeconds,
                                            std::int64_t thresholdSeconds) {
  if (peer.txBytes == 0) return std::nullopt;
  const std::int64_t since =
      peer.latestHandshakeSeconds != 0 ? peer.latestHandshakeSeconds : upSinceSeconds;
  const std::int64_t quiet = nowSeconds - since;
  if (quiet <= thresholdSeconds) return std::nullopt;
  return quiet;
}

std::string recoverStaleTunnel(const RecoveryRequest& request, const SpawnSettings& spawn) {
  std::string out;
  if (request.peer.latestHandshakeSeconds == 0) {
    out = "WireGuard tunnel " + request.tunnel + " has sent traffic for " +
          std::to_string(request.quietSeconds) +
          " seconds without a handshake with the peer; the peer is not answering.\n";
  } else {
    out = "The latest handshake of WireGuard tunnel " + request.tunnel + " was " +
          std::to_string(request.quietSeconds) +
          " seconds ago although traffic was sent; the peer is not answering (after suspend or "
          "a network change this is expected until the tunnel finds it again).\n";
  }
  const auto peerEndpoint = endpointOfPeer(request.configText, request.peer.publicKey);
  if (!peerEndpoint || isNumericAddress(peerEndpoint->host)) return out;

  const auto resolved = resolveEndpoints({*peerEndpoint});
  if (const auto* problem = std::get_if<std::string>(&resolved)) {
    return out + "The peer's endpoint " + peerEndpoint->host +
           " could not be resolved again: " + *problem + ".\n";
  }
  const auto& addresses = std::get<std::vector<EndpointAddress>>(resolved);
  if (addresses.empty()) return out;
  const EndpointAddress& address = addresses.front();
  if (request.killSwitch) {
    const auto r = runChild(killSwitchAddEndpointCommand(address), spawn);
    if (!r.ok()) {
      out += "The kill switch could not let the peer's new address " + address.address +
             " through: " + whyItFailed(r, "nft") + ".\n";
    }
  }
  const std::string endpoint = (address.v6 ? "[" + address.address + "]" : address.address) + ":" +
                               std::to_string(address.port);
  const auto r = runChild(
      {"wg", "set", request.tunnel, "peer", request.peer.publicKey, "endpoint", endpoint}, spawn);
  if (!r.ok()) {
    return out + "Failed to set the peer's endpoint again: " + whyItFailed(r, "wg") + ".\n";
  }
  return out + "Resolved the peer's endpoint " + peerEndpoint->host + " again and set it to " +
         endpoint + ".\n";
}

}  // namespace vantelmoor::linuxhelper
