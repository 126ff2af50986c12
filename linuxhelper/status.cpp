// `VantelmoorNetworkHost status`: reads a tunnel's state; on the way it
// restores what an interrupted connect left of the DNS, writes the tunnel's
// resolv.conf again when another program replaced it, puts back the policy
// routing rules another program removed, and watches for a stale handshake.
#include <fcntl.h>
#include <sys/file.h>

#include "config_scan.h"
#include "control_status.h"
#include "host.h"
#include "leak_guard.h"
#include "leftovers.h"
#include "process.h"
#include "small_file.h"
#include "tunnel_files.h"
#include "tunnel_up.h"

namespace vantelmoor::linuxhelper {

namespace {

// restorePolicyRules, never beside a connect or disconnect, which own the
// routing meanwhile (one that holds the lock is left to finish).
std::string restoreRoutingUnderLock(const std::string& tunnel, std::string_view dump,
                                    const std::string& lockPath) {
  UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return "";
  return restorePolicyRules(tunnel, dump);
}

}  // namespace

HostResult runStatus(const HostEnvironment& env, const std::string& tunnel) {
  const TunnelFiles files = filesFor(env, tunnel);
  ControlStatus status;
  status.configLoaded = fileExists(files.config);
  if (status.configLoaded) status.configName = tunnel;

  if (const auto op = runningOperation(files.lock)) {
    status.state = std::string(*op == "disconnect" ? kStateDisconnecting : kStateConnecting);
    status.measuredAt = nowMillis();
    return {kExitOk, toJson(status), ""};
  }
  if (!interfaceExists(tunnel)) {
    status.measuredAt = nowMillis();
    return {kExitOk, toJson(status), cleanUpAfterCrash(leakFor(env, tunnel), files.lock)};
  }
  const auto live = readInterface(env, tunnel);
  if (!live.started) return failure(std::string(kWgToolsMissing));
  if (!live.ok) {
    if (!interfaceExists(tunnel)) {  // gone while we looked
      status.measuredAt = nowMillis();
      return {kExitOk, toJson(status), ""};
    }
    if (!hasNetAdmin()) {
      return failure("Reading WireGuard interface " + tunnel +
                     " needs root or the CAP_NET_ADMIN capability");
    }
    return failure("Failed to read WireGuard interface " + tunnel + ": " + live.error);
  }
  const LeakContext leaks = leakFor(env, tunnel);
  auto connected = connectedStatus(live.reading, status.configLoaded, tunnel, nowMillis());
  if (const auto record = recordedDns(leaks); record && record->method != DnsMethod::kNone) {
    std::vector<std::string> domains;
    if (record->routing == DnsRouting::kSplit) {
      const auto copy = readSmallFile(files.config, kMaxConfigBytes, Links::kRefuse);
      if (copy.ok()) domains = interfaceDns(copy.text).searchDomains;
    }
    setDnsReport(connected, dnsMethodWord(record->method), dnsRoutingWord(record->routing),
                 domains);
  }
  // DNS first: another program's rewrite of resolv.conf is undone before
  // the look-ups of the endpoint names below.
  std::string notes = repairDns(leaks, files.config, files.lock);
  notes += restoreRoutingUnderLock(tunnel, live.dump, files.lock);
  notes += watchHandshake(leaks, live.dump, files.config, connected.measuredAt / 1000);
  return {kExitOk, toJson(connected), notes};
}

}  // namespace vantelmoor::linuxhelper
