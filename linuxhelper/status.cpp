// `VantelmoorNetworkHost status`: reads a tunnel's state.
#include "control_status.h"
#include "host.h"
#include "leftovers.h"
#include "tunnel_files.h"

namespace vantelmoor::linuxhelper {

HostResult runStatus(const HostEnvironment& env, const std::string& tunnel) {
  const TunnelFiles files = filesFor(env, tunnel);
  NetworkExtensionControlStatus status;
  status.configLoaded = fileExists(files.config);
  if (status.configLoaded) status.configName = tunnel;

  if (const auto op = runningOperation(files.lock)) {
    status.state = std::string(*op == "disconnect" ? kStateDisconnecting : kStateConnecting);
    status.measuredAt = nowMillis();
    return {kExitOk, toJson(status), ""};
  }
  if (!interfaceExists(tunnel)) {
    status.measuredAt = nowMillis();
    return {kExitOk, toJson(status), ""};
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
  return {kExitOk, toJson(connectedStatus(live.reading, status.configLoaded, tunnel, nowMillis())),
          ""};
}

}  // namespace vantelmoor::linuxhelper
