/*
 * Judges from a wg dump whether the first peer has gone quiet, words that as a message, and looks
 * up host-name endpoints again so that wg follows a peer whose address changed. The activity read
 * by firstPeerActivity is what staleForSeconds measures, and the resulting span is what
 * recoverStaleTunnel reports. followEndpointNames combines the configuration, which holds the
 * names, with the dump, which holds the addresses in use. No state is kept between calls: times,
 * texts and limits come in as arguments.
 */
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

// The parsed bytes are thrown away; 16 of them hold either family. IPv6 must come without
// brackets.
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
    // Searches all entries again, since Endpoint may stand before or after PublicKey; the section
    // number keeps it to the same [Peer].
    for (const auto& e : entries) {
      if (e.sectionNumber == key.sectionNumber && keyIs(e.key, "Endpoint")) {
        return splitEndpoint(e.value);
      }
    }
  }
  return std::nullopt;
}

// An address as `wg` writes and reads endpoints: "a.b.c.d:port", "[v6]:port".
std::string endpointText(const EndpointAddress& address) {
  // Gives for example "[fd00::1]:51820". The result is also compared as a string with wg's own
  // dump, so the form must match exactly.
  return (address.v6 ? "[" + address.address + "]" : address.address) + ":" +
         std::to_string(address.port);
}

std::string whyItFailed(const ChildOutcome& r, std::string_view program) {
  // A program that never started has no output, so its start error is used; a silent one gets a
  // text such as "wg exited with status 1".
  std::string why = r.started ? firstRelevantLine(r.err) : r.startError;
  if (why.empty()) why = std::string(program) + " exited with status " + std::to_string(r.exitCode);
  return why;
}

}  // namespace

std::optional<PeerActivity> firstPeerActivity(std::string_view dump) {
  const auto lines = wgDumpFields(dump);
  if (lines.size() < 2) return std::nullopt;
  const auto& fields = lines[1];
  // A peer line of the dump has eight fields; 0 is the public key, 4 the latest handshake and 6
  // the bytes sent.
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
  // Without sent traffic no handshake is due, so silence proves nothing.
  if (peer.txBytes == 0) return std::nullopt;
  // Zero means there has been no handshake yet; the wait then counts from when the tunnel came up.
  const std::int64_t since =
      peer.latestHandshakeSeconds != 0 ? peer.latestHandshakeSeconds : upSinceSeconds;
  const std::int64_t quiet = nowSeconds - since;
  // With a threshold of 180, a handshake at 800 and now 1000, the result is 200; at 980 it is
  // still nothing. A clock set back gives a negative span and also ends here.
  if (quiet <= thresholdSeconds) return std::nullopt;
  return quiet;
}

std::string recoverStaleTunnel(const RecoveryRequest& request) {
  std::string out;
  // The same zero test as in staleForSeconds, so the wording fits the moment quietSeconds was
  // counted from.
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
  return out;
}

std::string followEndpointNames(const EndpointFollowRequest& request, const SpawnSettings& spawn,
                                std::chrono::milliseconds budget) {
  // The peers with a host-name endpoint.
  std::vector<std::string> keys;
  // Runs parallel to keys: index i means the same peer in both, and in the lookup results.
  std::vector<EndpointHostPort> names;
  const auto entries = configEntries(request.configText);
  for (const auto& key : entries) {
    if (key.section != "Peer" || !keyIs(key.key, "PublicKey")) continue;
    const auto endpoint = endpointOfPeer(request.configText, std::string(key.value));
    if (!endpoint || isNumericAddress(endpoint->host)) continue;
    keys.emplace_back(key.value);
    names.push_back(*endpoint);
  }
  // Returns before the lookup, so numeric endpoints cost no waiting.
  if (names.empty()) return "";
  const auto results = lookupEndpoints(names, budget);
  const auto lines = wgDumpFields(request.dump);

  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!results[i].ok() || results[i].addresses.empty()) {
      if (request.reportFailures) {
        out += "The peer's endpoint " + names[i].host +
               " could not be resolved again: " + results[i].failure + ".\n";
      }
      continue;
    }
    // Stays empty when the dump does not list the peer; no address matches then, and the endpoint
    // is set.
    std::string inUse;
    for (std::size_t l = 1; l < lines.size(); ++l) {
      if (lines[l].size() == 8 && lines[l][0] == keys[i]) inUse = std::string(lines[l][2]);
    }
    bool current = false;
    // Any resolved address counts as current. If a name gives A and B and B is in use, nothing
    // changes, so a reordered answer does not move the peer.
    for (const auto& a : results[i].addresses) current = current || endpointText(a) == inUse;
    if (current) continue;

    const EndpointAddress& address = results[i].addresses.front();
    // Comes before wg set, so that the first packets to the new address are not dropped. A failure
    // is reported, but the endpoint is still set.
    if (request.killSwitch) {
      const auto r = runChild(killSwitchAddEndpointCommand(address), spawn);
      if (!r.ok()) {
        out += "The kill switch could not let the peer's new address " + address.address +
               " through: " + whyItFailed(r, "nft") + ".\n";
      }
    }
    const std::string endpoint = endpointText(address);
    const auto r =
        runChild({"wg", "set", request.tunnel, "peer", keys[i], "endpoint", endpoint}, spawn);
    if (!r.ok()) {
      out += "Failed to set the peer's endpoint again: " + whyItFailed(r, "wg") + ".\n";
      continue;
    }
    // The old address is mentioned only when there was one; wg prints "(none)" for a peer without
    // an endpoint.
    out += "Resolved the peer's endpoint " + names[i].host + " again and set it to " + endpoint +
           (inUse.empty() || inUse == "(none)" ? "" : " (it was " + inUse + ")") + ".\n";
  }
  return out;
}

}  // namespace vantelmoor::linuxhelper
