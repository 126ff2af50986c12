// `VantelmoorNetworkHost connect`: brings a tunnel up as wg-quick would
// (tunnel_up.h), with the DNS of its configuration applied the host's way
// and, when asked for, the kill switch.
#include <variant>

#include "config_scan.h"
#include "control_status.h"
#include "failure_summary.h"
#include "host.h"
#include "leak_guard.h"
#include "leftovers.h"
#include "quick_config.h"
#include "tunnel_files.h"
#include "tunnel_up.h"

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
  std::string text;
  if (auto problem = readConfig(configPath, text)) return failure(*problem);
  const ConfigFacts facts = scanConfig(text);
  if (!facts.hooks.empty() && !env.allowConfigHooks) {
    return failure("The configuration has " + joinHooks(facts.hooks) +
                   " commands, which would run as root; the helper refuses them unless "
                   "VANTELMOOR_ALLOW_CONFIG_HOOKS=1 is set");
  }
  // Everything wg-quick or wg would refuse is refused here, before anything
  // on the host changes.
  auto parsed = parseQuickConfig(text);
  if (auto* problem = std::get_if<std::string>(&parsed)) return failure(*problem);
  const QuickConfig& config = std::get<QuickConfig>(parsed);
  if (auto problem = prepareRuntimeDir(env.runtimeDir)) return failure(*problem);
  const TunnelFiles files = filesFor(env, tunnel);
  auto lock = TunnelLock::acquire(files.lock, "connect");
  if (auto* problem = std::get_if<std::string>(&lock)) return failure(*problem);

  // Whatever an earlier connect that was killed half-way left behind.
  HostResult result;
  if (auto problem = teardown(env, tunnel, files, &result.err)) return failure(*problem);
  // DNS and the kill switch; resolvconf is called in wg-quick's place.
  const LeakContext leaks = leakFor(env, tunnel);
  auto plan = prepareConnect(leaks, text, routesEverything(config));
  if (auto* problem = std::get_if<std::string>(&plan)) {
    teardown(env, tunnel, files);
    return failure(*problem);
  }
  // The copy tells a later disconnect (or the clean-up after a crash) the
  // hooks and DNS of what is up.
  if (auto problem = writeCopy(files.config, text)) {
    teardown(env, tunnel, files);
    return failure(*problem);
  }
  const bool resolvconf = std::get<ConnectPlan>(plan).method == DnsMethod::kResolvconf;
  auto up = bringUp(env, tunnel, config, env.runtimeDir + "/" + tunnel + ".setconf", resolvconf);
  result.err += up.notes;
  if (up.problem) {
    teardown(env, tunnel, files);  // as wg-quick's trap on a failed up
    return failure(*up.problem);
  }
  if (auto problem = finishConnect(leaks, std::get<ConnectPlan>(plan), result.err)) {
    teardown(env, tunnel, files);
    return failure(*problem);
  }
  InterfaceReading reading;
  reading.endpoint = up.endpoint;
  auto connected = connectedStatus(reading, true, tunnel, nowMillis());
  if (const auto& p = std::get<ConnectPlan>(plan); p.method != DnsMethod::kNone) {
    setDnsReport(connected, dnsMethodWord(p.method), dnsRoutingWord(p.routing),
                 p.dns.searchDomains);
  }
  result.out = toJson(connected);
  return result;
}

}  // namespace vantelmoor::linuxhelper
