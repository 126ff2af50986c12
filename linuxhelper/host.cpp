// The helper's command line and environment; each subcommand has a file of
// its own (connect.cpp, disconnect.cpp, status.cpp).
#include "host.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "command_line.h"
#include "common/path.h"
#include "failure_summary.h"

namespace vantelmoor::linuxhelper {

namespace {

// Appended in this order by childEnvironment, so these directories come after the caller's own.
constexpr std::string_view kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace

HostResult failure(const std::string& sentence) {
  return {kExitFailed, "", asSentence(sentence) + "\n"};
}

// Version 3 of the interface returns the capabilities in 32-bit words, hence the division and the
// remainder: CAP_NET_ADMIN is 12, so it is bit 12 of word 0. The pid 0 in the header means the
// caller itself. If the call fails, the answer is no.
bool hasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1U << (CAP_NET_ADMIN % 32))) != 0;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& own) {
  constexpr std::array<std::string_view, 5> kDropped = {"LOG_LEVEL", "WG_PROCESS_FOREGROUND",
                                                        "WG_TUN_FD", "WG_UAPI_FD", "LC_ALL"};
  std::vector<std::string> env;
  std::string path;
  bool hasImplementation = false;
  for (const auto& entry : own) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end()) continue;
    // Held back and written once after the loop, so the result has a single PATH. If the caller
    // has several, the last one counts.
    if (name == "PATH") {
      path = entry.substr(eq + 1);
      continue;
    }
    if (name == "WG_QUICK_USERSPACE_IMPLEMENTATION") {
      if (eq + 1 == entry.size()) continue;  // empty: use the default below
      hasImplementation = true;
    }
    env.push_back(entry);
  }
  std::string_view system = kSystemPath;
  while (!system.empty()) {
    const auto colon = system.find(':');
    const std::string_view dir = system.substr(0, colon);
    system = colon == std::string_view::npos ? std::string_view{} : system.substr(colon + 1);
    // Colons on both sides make the search match whole directories: ":/bin:" is not found in
    // ":/usr/bin:", so /bin is still appended.
    const std::string padded = ":" + path + ":";
    if (padded.find(":" + std::string(dir) + ":") != std::string::npos) continue;
    // No colon is put before the first directory, because an empty element in PATH stands for the
    // current directory.
    if (!path.empty()) path += ':';
    path += dir;
  }
  env.push_back("PATH=" + path);
  env.push_back("LC_ALL=C");
  if (!hasImplementation) env.push_back("WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go");
  return env;
}

HostEnvironment hostEnvironmentFromProcess(char** envp) {
  std::vector<std::string> own;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  HostEnvironment env;
  // A variable that is set but empty counts as unset and leaves the default directory in place.
  if (auto dir = environmentValue(own, "VANTELMOOR_HOST_RUNTIME_DIR"); dir && !dir->empty()) {
    env.runtimeDir = common::cleanPath(*dir);
  }
  // Only the exact value "1" allows hooks; "true" or "yes" leaves them refused.
  env.allowConfigHooks = environmentValue(own, "VANTELMOOR_ALLOW_CONFIG_HOOKS") == "1";
  env.leaks = leakSettingsFromEnvironment(own);
  if (auto opts = environmentValue(own, "VANTELMOOR_DAEMON_OPTS")) env.daemonOptions = *opts;
  env.spawn.environment = childEnvironment(own);
  return env;
}

HostResult runCommandLine(const HostEnvironment& env, std::span<const std::string_view> args) {
  auto parsed = parseCommandLine(args);
  // A parse problem ends here with exit status 2 and the usage text, before any subcommand has
  // run.
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    return {kExitUsage, "", *problem + "\n" + std::string(kUsage) + "\n"};
  }
  const auto& cl = std::get<CommandLine>(parsed);
  switch (cl.command) {
    case Subcommand::kConnect:
      // Dereferenced without a check: parseCommandLine must have set configPath for connect, just
      // as it must set stateDir for boot-kill-switch.
      return runConnect(env, cl.tunnelName, *cl.configPath);
    case Subcommand::kDisconnect:
      return runDisconnect(env, cl.tunnelName);
    case Subcommand::kStatus:
      return runStatus(env, cl.tunnelName);
    case Subcommand::kPortalOpen:
      return runPortalOpen(env, cl.tunnelName, cl.portalSeconds);
    case Subcommand::kPortalClose:
      return runPortalClose(env, cl.tunnelName);
    case Subcommand::kBootKillSwitch:
      return runBootKillSwitch(env, *cl.stateDir);
  }
  // Reached only if the command matches no case. The switch has no default, so a compiler can warn
  // when a new Subcommand is not handled.
  return {kExitUsage, "", std::string(kUsage) + "\n"};
}

}  // namespace vantelmoor::linuxhelper
