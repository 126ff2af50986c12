// `VantelmoorNetworkHost boot-kill-switch`: the kill switch installed at
// boot, before the network, for a daemon that will connect by itself (see
// boot_kill_switch.h). Run by vantelmoor-kill-switch.service.
#include <variant>

#include "boot_kill_switch.h"
#include "common/interface_name.h"
#include "common/path.h"
#include "config_scan.h"
#include "host.h"
#include "kill_switch.h"
#include "small_file.h"
#include "tunnel_files.h"

namespace vantelmoor::linuxhelper {

namespace {

// Every read failure becomes none, so the plan learns that a file gave nothing, not why.
std::optional<std::string> readState(const std::string& path, std::size_t limit) {
  auto file = readSmallFile(path, limit, Links::kRefuse);
  if (!file.ok()) return std::nullopt;
  return std::move(file.text);
}

std::string joinedEndpoints(const std::vector<EndpointAddress>& endpoints) {
  std::string out;
  for (const auto& e : endpoints) {
    if (!out.empty()) out += ", ";
    out += (e.v6 ? "[" + e.address + "]" : e.address) + ":" + std::to_string(e.port);
  }
  return out;
}

}  // namespace

// Gathers the inputs, lets planBootKillSwitch decide, and changes the system only after that.
// Deciding not to install is not reported through failure(): the reason goes out in `err` of an
// otherwise untouched result.
HostResult runBootKillSwitch(const HostEnvironment& env, const std::string& stateDir) {
  BootKillSwitchInputs in;
  in.killSwitch = env.leaks.killSwitch;
  in.daemon = parseDaemonOptions(env.daemonOptions);
  // The intent file holds one short word; the daemon reads no more either.
  in.intent = readState(common::joinPath(stateDir, "intent"), 64);
  // The name becomes part of a file path, so it is checked first; an invalid one leaves `config`
  // unset for the plan to judge.
  if (common::isValidInterfaceName(in.daemon.interfaceName)) {
    in.config =
        readState(common::joinPath(stateDir, in.daemon.interfaceName + ".conf"), kMaxConfigBytes);
  }
  const auto plan = planBootKillSwitch(in);
  HostResult result;
  if (!plan.install) {
    result.err = "Kill switch at boot: not installed: " + plan.reason + ".\n";
    return result;
  }
  // Checked after the plan, so a run with nothing to install needs no privilege.
  if (!hasNetAdmin()) {
    return failure("Installing the kill switch needs root or the CAP_NET_ADMIN capability");
  }
  if (auto problem = prepareRuntimeDir(env.runtimeDir)) return failure(*problem);
  const TunnelFiles files = filesFor(env, plan.tunnel);
  // Held in a local until the function returns, so the installation below happens under the lock.
  // The variant carries a message instead when the lock was not obtained.
  auto lock = TunnelLock::acquire(files.lock, "boot-kill-switch");
  if (auto* problem = std::get_if<std::string>(&lock)) return failure(*problem);
  const std::string scriptPath = env.runtimeDir + "/" + plan.tunnel + ".nft";
  if (auto problem =
          installKillSwitch(killSwitchScript(plan.tunnel, plan.endpoints), scriptPath, env.spawn)) {
    return failure(*problem);
  }
  result.err = "Kill switch at boot: installed for " + plan.tunnel + "; ";
  result.err += plan.endpoints.empty() ? std::string("no endpoint is let through")
                                       : "letting through " + joinedEndpoints(plan.endpoints);
  // Names held back are reported apart from the addresses already let through, so a config with
  // only a host name yields both "no endpoint is let through" and this clause.
  if (!plan.heldBack.empty()) {
    std::string names;
    for (const auto& n : plan.heldBack) names += (names.empty() ? "" : ", ") + n;
    result.err += "; the endpoint names " + names +
                  " are let through once the daemon's connect resolves them";
  }
  result.err += ".\n";
  return result;
}

}  // namespace vantelmoor::linuxhelper
