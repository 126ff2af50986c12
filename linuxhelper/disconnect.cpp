// `VantelmoorNetworkHost disconnect`: takes a tunnel down, its DNS and the
// kill switch with it.
#include <variant>

#include "host.h"
#include "leak_guard.h"
#include "leftovers.h"
#include "tunnel_files.h"

namespace vantelmoor::linuxhelper {

// The lock is taken before anything is torn down and stays in scope until the function returns,
// covering both steps below. On success only result.err may hold text, the notes from teardown;
// result.out stays empty.
HostResult runDisconnect(const HostEnvironment& env, const std::string& tunnel) {
  if (!hasNetAdmin()) {
    return failure("Taking down WireGuard interface " + tunnel +
                   " needs root or the CAP_NET_ADMIN capability; run the daemon as root");
  }
  if (auto problem = prepareRuntimeDir(env.runtimeDir)) return failure(*problem);
  const TunnelFiles files = filesFor(env, tunnel);
  auto lock = TunnelLock::acquire(files.lock, "disconnect");
  if (auto* problem = std::get_if<std::string>(&lock)) return failure(*problem);
  HostResult result;
  if (auto problem = teardown(env, tunnel, files, &result.err, true)) return failure(*problem);
  // Reached only after teardown has succeeded; if that fails, the function returns without calling
  // dropKillSwitch.
  if (auto problem = dropKillSwitch(leakFor(env, tunnel))) return failure(*problem);
  return result;
}

}  // namespace vantelmoor::linuxhelper
