/*
 * Finds the uplink's DNS servers, builds the nft scripts that fill and empty the kill switch's
 * portal sets, and runs them. uplinkDnsServers passes each source through nameserversOf; its list
 * and the mark from parseFwmark go into portalOpenScript, which begins with the flushes of
 * portalCloseScript. applyPortalScript then looks for the table, writes the script to a file and
 * gives that to nft. The scripts fill and flush the sets but do not create them, so the kill
 * switch must be in place first.
 */
#include "portal_hole.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "common/errno_text.h"
#include "common/write_all.h"
#include "failure_summary.h"
#include "kill_switch.h"
#include "small_file.h"

namespace vantelmoor::linuxhelper {

namespace {

constexpr std::size_t kResolvConfLimit = 64 * 1024;

std::string nftTable() {
  return std::string(kKillSwitchFamily) + " " + std::string(kKillSwitchTable);
}

bool isV6(const std::string& address) { return address.find(':') != std::string::npos; }

}  // namespace

std::vector<std::string> nameserversOf(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Moves on before the line is parsed, so each `continue` below goes to the next line. A last
    // line without a newline leaves `text` empty and ends the loop.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    const auto skip = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip();
    if (!line.starts_with("nameserver")) continue;
    line.remove_prefix(10);
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
    skip();
    // Also stops at a carriage return and at a comment sign. Without any of them, `end` is npos
    // and the rest of the line is taken.
    const auto end = line.find_first_of(" \t\r#;");
    std::string address(line.substr(0, end));
    // A scoped link-local address (fe80::1%eth0) names its link; nft takes
    // the address alone.
    if (const auto pct = address.find('%'); pct != std::string::npos) address.resize(pct);
    // Parsing to bytes keeps anything but a numeric address out of the nft script, where these
    // strings are pasted in as text.
    std::array<unsigned char, 16> raw{};
    if (isV6(address)) {
      if (::inet_pton(AF_INET6, address.c_str(), raw.data()) != 1) continue;
      static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
      // Compared as bytes, so the long form 0:0:0:0:0:0:0:1 is recognised as well as ::1.
      if (raw == kLoopback6) continue;
    } else {
      if (::inet_pton(AF_INET, address.c_str(), raw.data()) != 1) continue;
      if (raw[0] == 127) continue;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

std::vector<std::string> uplinkDnsServers(const UplinkDnsSources& sources,
                                          const std::vector<std::string>& tunnelServers) {
  for (const std::string* path :
       {&sources.savedResolvConf, &sources.resolvedList, &sources.liveResolvConf}) {
    if (path->empty()) continue;
    const SmallFile file = readSmallFile(*path, kResolvConfLimit, Links::kFollow);
    // A source that cannot be read is passed over like an empty one; the next may still have
    // servers.
    if (!file.ok()) continue;
    std::vector<std::string> servers = nameserversOf(file.text);
    std::erase_if(servers, [&](const std::string& s) {
      return std::find(tunnelServers.begin(), tunnelServers.end(), s) != tunnelServers.end();
    });
    // Tested after the tunnel's servers are removed, so a file that lists only those falls through
    // to the next source. Servers of different sources are not mixed.
    if (!servers.empty()) return servers;
  }
  return {};
}

std::string portalOpenScript(int seconds, const std::vector<std::string>& dnsServers,
                             const std::string& tunnel, std::optional<std::uint32_t> fwmark) {
  const std::string table = nftTable();
  // Goes after each element, not on the set: 300 seconds gives "80 timeout 300s". The number is
  // used as it comes, so callers must keep it in range.
  const std::string timeout = " timeout " + std::to_string(seconds) + "s";
  // The flushes must come before the elements are added: an element still there from an earlier
  // request could otherwise keep its old deadline.
  std::string s = portalCloseScript();
  s += "add element " + table + " portal_web { 80" + timeout + ", 443" + timeout + " }\n";
  std::string v4;
  std::string v6;
  for (const auto& server : dnsServers) {
    std::string& list = isV6(server) ? v6 : v4;
    if (!list.empty()) list += ", ";
    list += server + timeout;
  }
  // A family without servers gets no line, because nft does not accept an empty element list.
  if (!v4.empty()) s += "add element " + table + " portal_dns4 { " + v4 + " }\n";
  if (!v6.empty()) s += "add element " + table + " portal_dns6 { " + v6 + " }\n";
  // A tunnel that takes the default route sends everything unmarked into
  // itself: the hole's packets get the tunnel's own mark, which routes them
  // by the main table (through the uplink) as the tunnel's UDP is, and
  // leave with the uplink's address instead of the tunnel's that the first
  // route look-up gave them. The rules match the sets only, so they go
  // quiet with the elements' timeouts.
  s += "table " + table + " {\n";
  // The chain has type route because only that type makes the kernel look up the route again after
  // a rule changes the mark.
  s += "  chain portal_route {\n    type route hook output priority mangle; policy accept;\n  }\n";
  s += "  chain portal_nat {\n    type nat hook postrouting priority srcnat; policy accept;\n  }\n";
  s += "}\n";
  // Declaring a chain that exists keeps its rules, so they are flushed here. Repeated requests
  // then do not pile up rules, and a request without a mark drops those of an earlier one.
  s += "flush chain " + table + " portal_route\n";
  s += "flush chain " + table + " portal_nat\n";
  if (fwmark) {
    const std::string mark = std::to_string(*fwmark);
    const std::array<std::string, 3> matches = {
        "tcp dport @portal_web", "ip daddr @portal_dns4 meta l4proto { tcp, udp } th dport 53",
        "ip6 daddr @portal_dns6 meta l4proto { tcp, udp } th dport 53"};
    for (const auto& match : matches) {
      // Only unmarked packets are marked, so those that already carry a mark keep it and their
      // route.
      s += "add rule " + table + " portal_route meta mark 0 " + match + " meta mark set " + mark +
           "\n";
      // Sees the mark set by the rule above, since postrouting comes after output. Packets leaving
      // through the tunnel keep their address.
      s += "add rule " + table + " portal_nat meta mark " + mark + " oifname != \"" + tunnel +
           "\" " + match + " masquerade\n";
    }
  }
  return s;
}

std::optional<std::uint32_t> parseFwmark(std::string_view answer) {
  // Takes off the line end of wg's answer: "0xca6c\n" becomes "0xca6c", then "ca6c" in base 16,
  // which is 51820.
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' '))
    answer.remove_suffix(1);
  int base = 10;
  if (answer.starts_with("0x")) {
    answer.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), value, base);
  // "off" has no digits, "0x" is empty once the prefix is gone, and "0x1ffffffff" does not fit 32
  // bits. Zero means no mark, so it gives nothing as well.
  if (answer.empty() || ec != std::errc{} || end != answer.data() + answer.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

std::string portalCloseScript() {
  const std::string table = nftTable();
  std::string s;
  // Must name each set that portalOpenScript fills; one left out would stay open until its
  // timeouts. The routing rules stay, but match nothing once the sets are empty.
  for (const std::string_view set : {"portal_web", "portal_dns4", "portal_dns6"}) {
    s += "flush set " + table + " " + std::string(set) + "\n";
  }
  return s;
}

std::optional<std::string> applyPortalScript(const std::string& script,
                                             const std::string& scriptPath, bool closing,
                                             const SpawnSettings& spawn) {
  const std::string what = closing ? "close" : "open";
  // The table is there, or there is no kill switch: nothing blocks a portal
  // and nothing needs closing.
  const auto table = runChild(
      {"nft", "list", "table", std::string(kKillSwitchFamily), std::string(kKillSwitchTable)},
      spawn);
  if (!table.ok()) {
    if (closing) return std::nullopt;
    // If nft never ran, nothing is known about the table, so the start error is reported instead
    // of a kill switch that is off.
    if (!table.started) return "Cannot open the portal hole: " + table.startError;
    return std::string(
        "The kill switch is off, so nothing blocks the portal: there is no hole to open");
  }
  if (!closing && table.out.find("set portal_web") == std::string::npos) {
    return std::string(
        "The kill switch was set up by an older helper without the portal hole; disconnect and "
        "connect again, then open it");
  }
  // Sets that do not exist hold no opening, and flushing them would make nft fail.
  if (closing && table.out.find("set portal_web") == std::string::npos) return std::nullopt;
  {
    ::unlink(scriptPath.c_str());
    // O_EXCL insists on a new file after the unlink, and mode 0600 keeps it to its owner. The
    // enclosing block closes the descriptor before nft reads the file.
    UniqueFd fd(
        ::open(scriptPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    const int err = fd ? common::writeAll(fd.get(), script) : errno;
    if (err != 0) return "Failed to " + what + " the portal hole: " + common::errnoText(err);
  }
  const auto r = runChild({"nft", "-f", scriptPath}, spawn);
  ::unlink(scriptPath.c_str());
  if (r.ok()) return std::nullopt;
  // Prefers nft's own error line, then the start error; the exit status stands in when neither has
  // any text.
  std::string why = r.started ? firstRelevantLine(r.err) : r.startError;
  if (why.empty()) why = "nft exited with status " + std::to_string(r.exitCode);
  return "Failed to " + what + " the portal hole: " + why;
}

}  // namespace vantelmoor::linuxhelper
