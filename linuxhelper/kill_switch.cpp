/*
 * Turns the peers' endpoints into an nftables table that drops other outgoing traffic, and
 * installs or removes that table. Data flows from the configuration text through peerEndpoints and
 * resolveEndpoints into killSwitchScript, whose text installKillSwitch hands to nft in a file.
 * Removal goes through deleteTables in this process instead. Nothing is remembered here between
 * calls: the state is the table in the kernel. Install and remove return a sentence on failure and
 * nothing on success.
 */
#include "kill_switch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "common/errno_text.h"
#include "common/write_all.h"
#include "config_scan.h"
#include "failure_summary.h"
#include "nft_batch.h"

namespace vantelmoor::linuxhelper {

namespace {

// The whole text must be a number from 1 to 65535. "51820x" fails because the conversion stops
// before the end, and "65536" and "0" fail the range check.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string nftTable() {
  return std::string(kKillSwitchFamily) + " " + std::string(kKillSwitchTable);
}

// nft's own quoting for an interface name: names are at most 15 characters
// of a restricted set (checked by the command line), so plain quotes do.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Looks for the most telling reason first: why nft did not start, or else the relevant line of its
// error output. The exit status is used only when that text is empty.
std::string whyItFailed(const ChildOutcome& r) {
  std::string why = r.started ? firstRelevantLine(r.err) : r.startError;
  if (why.empty()) why = "nft exited with status " + std::to_string(r.exitCode);
  return why;
}

}  // namespace

// "[2001:db8::1]:443" gives the host 2001:db8::1, without brackets, and the port 443. The port is
// checked as a number but returned as text. An empty host or a bad port gives nothing.
std::optional<EndpointHostPort> splitEndpoint(std::string_view endpoint) {
  std::string_view host;
  std::string_view port;
  if (endpoint.starts_with('[')) {
    const auto close = endpoint.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // v6 needs brackets
  }
  if (host.empty() || !parsePort(port)) return std::nullopt;
  return EndpointHostPort{std::string(host), std::string(port)};
}

std::vector<EndpointHostPort> peerEndpoints(std::string_view configText) {
  std::vector<EndpointHostPort> found;
  for (const auto& entry : configEntries(configText)) {
    if (entry.section != "Peer" || !keyIs(entry.key, "Endpoint")) continue;
    // A value that does not split is left out without a report, so the result can be shorter than
    // the list of Endpoint lines.
    if (auto endpoint = splitEndpoint(entry.value)) found.push_back(std::move(*endpoint));
  }
  return found;
}

// One name that does not resolve fails the whole call, and no partial list is returned. The
// results are matched to the endpoints by index, which is how the sentence finds the host name.
std::variant<std::vector<EndpointAddress>, std::string> resolveEndpoints(
    const std::vector<EndpointHostPort>& endpoints) {
  const auto results = lookupEndpoints(endpoints);
  std::vector<EndpointAddress> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i].ok()) {
      return "The kill switch cannot let the peer's endpoint " + endpoints[i].host +
             " through: the name does not resolve (" + results[i].failure + ")";
    }
    for (const auto& address : results[i].addresses) {
      // Two peers may share an address and port; each pair is kept once, in the order of first
      // appearance.
      bool seen = false;
      for (const auto& e : out) seen = seen || e == address;
      if (!seen) out.push_back(address);
    }
  }
  return out;
}

std::string killSwitchScript(const std::string& tunnel,
                             const std::vector<EndpointAddress>& endpoints) {
  std::string v4;
  std::string v6;
  for (const auto& e : endpoints) {
    std::string& list = e.v6 ? v6 : v4;
    if (!list.empty()) list += ", ";
    list += e.address + " . " + std::to_string(e.port);
  }
  const std::string table = nftTable();
  std::string s;
  // Creating the table first makes the delete valid when there is none.
  s += "table " + table + " {}\n";
  s += "delete table " + table + "\n";
  s += "table " + table + " {\n";
  s += "  set endpoints4 {\n    type ipv4_addr . inet_service\n";
  // Without addresses the line is left out, but the set is still declared: the output rules refer
  // to it, and killSwitchAddEndpointCommand may add to it later.
  if (!v4.empty()) s += "    elements = { " + v4 + " }\n";
  s += "  }\n";
  s += "  set endpoints6 {\n    type ipv6_addr . inet_service\n";
  if (!v6.empty()) s += "    elements = { " + v6 + " }\n";
  s += "  }\n";
  // The portal hole (portal_hole.h): empty until a request fills it, and
  // every element leaves by its own timeout.
  s += "  set portal_web {\n    type inet_service\n    flags timeout\n  }\n";
  s += "  set portal_dns4 {\n    type ipv4_addr\n    flags timeout\n  }\n";
  s += "  set portal_dns6 {\n    type ipv6_addr\n    flags timeout\n  }\n";
  // Both chains drop by default. The forward chain accepts only what leaves through the tunnel;
  // the exceptions for loopback, endpoints, DHCP, neighbour discovery and the portal are for the
  // host's own output.
  for (const std::string_view chain : {"output", "forward"}) {
    s += "  chain " + std::string(chain) + " {\n";
    s += "    type filter hook " + std::string(chain) + " priority filter; policy drop;\n";
    if (chain == "output") s += "    oifname \"lo\" accept\n";
    s += "    oifname " + quoted(tunnel) + " accept\n";
    if (chain == "output") {
      // The lookup tests address and port together, so UDP to another port of the peer's address
      // is not let through by this rule.
      s += "    ip daddr . udp dport @endpoints4 accept\n";
      s += "    ip6 daddr . udp dport @endpoints6 accept\n";
      s += "    udp sport 68 udp dport 67 accept\n";
      s += "    udp sport 546 udp dport 547 accept\n";
      // Without these messages the host could not find its router or neighbours on an IPv6 link,
      // and an IPv6 endpoint would be unreachable even though its rule accepts it.
      s += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
           "accept\n";
      s += "    ip daddr @portal_dns4 meta l4proto { tcp, udp } th dport 53 counter accept\n";
      s += "    ip6 daddr @portal_dns6 meta l4proto { tcp, udp } th dport 53 counter accept\n";
      // This set holds ports, not addresses: while a port is in it, TCP to that port is accepted
      // for every destination.
      s += "    tcp dport @portal_web counter accept\n";
    }
    s += "  }\n";
  }
  s += "}\n";
  return s;
}

std::vector<std::string> killSwitchAddEndpointCommand(const EndpointAddress& endpoint) {
  return {"nft",
          "add",
          "element",
          std::string(kKillSwitchFamily),
          std::string(kKillSwitchTable),
          endpoint.v6 ? "endpoints6" : "endpoints4",
          "{ " + endpoint.address + " . " + std::to_string(endpoint.port) + " }"};
}

std::optional<std::string> installKillSwitch(const std::string& script,
                                             const std::string& scriptPath,
                                             const SpawnSettings& spawn) {
  {
    ::unlink(scriptPath.c_str());
    // O_EXCL insists on a new file, so a script left by an interrupted run has to be unlinked
    // first. Mode 0600 keeps the file to its owner. The descriptor lives only in this block and is
    // closed before nft opens the path.
    UniqueFd fd(
        ::open(scriptPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    const int err = fd ? common::writeAll(fd.get(), script) : errno;
    // Returns before nft has run, so a table that is already in place stays as it was.
    if (err != 0) return "Failed to prepare the kill switch: " + common::errnoText(err);
  }
  const auto r = runChild({"nft", "-f", scriptPath}, spawn);
  ::unlink(scriptPath.c_str());
  if (r.ok()) return std::nullopt;
  // Recognised by the ending of runChild's message; if that wording changes, this case falls
  // through to the general sentence below.
  if (!r.started && r.startError.ends_with("not found on PATH")) {
    return std::string(
        "The kill switch needs nft, which was not found; install the nftables package");
  }
  return "Failed to install the kill switch: " + whyItFailed(r);
}

std::optional<std::string> removeKillSwitch() {
  // In this process: an nft child would cost a program start for a table
  // that is usually not there.
  if (auto problem =
          deleteTables({{std::string(kKillSwitchFamily), std::string(kKillSwitchTable)}})) {
    return "Failed to remove the kill switch: " + *problem;
  }
  return std::nullopt;
}

}  // namespace vantelmoor::linuxhelper
