// `VantelmoorNetworkHost connect`: brings a tunnel up with wg-quick, with the
// DNS of its configuration applied the host's way and, when asked for, the
// kill switch.
#include <unistd.h>

#include <variant>

#include "config_scan.h"
#include "control_status.h"
#include "failure_summary.h"
#include "host.h"
#include "leak_guard.h"
#include "leftovers.h"
#include "tunnel_files.h"

namespace vantelmoor::linuxhelper {

namespace {

std::string joinHooks(const std::vector<std::string>& hooks) {
  std::string out;
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    if (i != 0) out += i + 1 == hooks.size() ? " and " : ", ";
    out += hooks[i];
  }
  return out;
}

}  // namespace

HostResult runConnect(const HostEnvironment& env, const std::string& tunnel,
                      const std::string& configPath) {
  if (!hasNetAdmin()) {
    return failure("Bringing up WireGuard interface " + tunnel +
                   " needs root or the CAP_NET_ADMIN capability; run the daemon as root");
  }
  if (::getuid() != 0) {
    return failure("Bringing up WireGuard interface " + tunnel +
                   " needs root: wg-quick does not run with CAP_NET_ADMIN alone");
  }
  std::string text;
  if (auto problem = readConfig(configPath, text)) return failure(*problem);
  const ConfigFacts facts = scanConfig(text);
  if (!facts.hooks.empty() && !env.allowConfigHooks) {
    return failure("The configuration has " + joinHooks(facts.hooks) +
                   " commands, which would run as root; the helper refuses them unless "
                   "VANTELMOOR_ALLOW_CONFIG_HOOKS=1 is set");
  }
  if (auto problem = prepareRuntimeDir(env.runtimeDir)) return failure(*problem);
  const TunnelFiles files = filesFor(env, tunnel);
  auto lock = TunnelLock::acquire(files.lock, "connect");
  if (auto* problem = std::get_if<std::string>(&lock)) return failure(*problem);

  // Whatever an earlier connect that was killed half-way left behind.
  HostResult result;
  if (auto problem = teardown(env, tunnel, files, &result.err)) return failure(*problem);
  // DNS and the kill switch; wg-quick gets the DNS lines only where it
  // applies them itself (through resolvconf).
  const LeakContext leaks = leakFor(env, tunnel);
  auto plan = prepareConnect(leaks, text);
  if (auto* problem = std::get_if<std::string>(&plan)) {
    teardown(env, tunnel, files);
    return failure(*problem);
  }
  if (auto problem = writeCopy(files.config, std::get<ConnectPlan>(plan).copyText)) {
    teardown(env, tunnel, files);
    return failure(*problem);
  }

  const auto up = runChild({"wg-quick", "up", files.config}, env.spawn);
  if (!up.ok()) {
    std::string sentence;
    if (up.started) {
      sentence = summarizeWgQuickFailure(tunnel, up.err, up.out, howItEnded("wg-quick", up));
    } else if (up.startError.ends_with("not found on PATH")) {
      sentence = kWgToolsMissing;
    } else {
      sentence = "Failed to run wg-quick: " + up.startError;
    }
    teardown(env, tunnel, files);  // wg-quick's own trap may have been cut short
    return failure(sentence);
  }

  if (up.err.find("[!] Missing WireGuard kernel module") != std::string::npos) {
    result.err += "No WireGuard kernel module: the tunnel runs on wireguard-go in user space.\n";
  }
  if (auto problem = finishConnect(leaks, std::get<ConnectPlan>(plan), result.err)) {
    teardown(env, tunnel, files);
    return failure(*problem);
  }
  const auto live = readInterface(env, tunnel);
  result.out = toJson(
      connectedStatus(live.ok ? live.reading : InterfaceReading{}, true, tunnel, nowMillis()));
  return result;
}

}  // namespace vantelmoor::linuxhelper
