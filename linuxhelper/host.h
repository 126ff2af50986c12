// The helper's three subcommands on Linux: bring a WireGuard interface up
// from a wg-quick configuration, take it down, and read it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "leak_guard.h"
#include "process.h"

namespace vantelmoor::linuxhelper {

// Where the helper keeps, per tunnel NAME, NAME.conf (the copy of the
// configuration that is up, whose hooks disconnect runs) and
// NAME.lock (held while a connect or disconnect runs). Overridden by
// VANTELMOOR_HOST_RUNTIME_DIR.
inline constexpr std::string_view kDefaultRuntimeDir = "/run/vantelmoor";

struct HostEnvironment {
  std::string runtimeDir{kDefaultRuntimeDir};
  // Configuration hooks (PreUp, PostUp, PreDown, PostDown) run shell commands
  // as root; they are refused unless VANTELMOOR_ALLOW_CONFIG_HOOKS=1.
  bool allowConfigHooks = false;
  LeakSettings leaks;
  SpawnSettings spawn;
  // VANTELMOOR_DAEMON_OPTS, the daemon's options as its unit passes them
  // (boot-kill-switch reads --auto-connect and --interface-name from them).
  std::string daemonOptions;
};

// The children's environment made from the helper's own: variables that
// would make wireguard-go stay in the foreground, adopt descriptors or keep
// our pipes for its log (LOG_LEVEL, WG_PROCESS_FOREGROUND, WG_TUN_FD,
// WG_UAPI_FD) are dropped; the system's sbin and bin directories are appended
// to PATH where missing; LC_ALL=C keeps the tools' messages stable; and
// WG_QUICK_USERSPACE_IMPLEMENTATION defaults to wireguard-go.
std::vector<std::string> childEnvironment(const std::vector<std::string>& own);

// The settings for this process, from its environment (`envp` as in main).
HostEnvironment hostEnvironmentFromProcess(char** envp);

// What the helper writes and how it exits.
struct HostResult {
  int exitCode = 0;
  std::string out;  // standard output: the status JSON, or nothing
  std::string err;  // standard error: one sentence on failure, notes on success

  bool operator==(const HostResult&) const = default;
};

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Parses the arguments after the program name and runs the subcommand.
HostResult runCommandLine(const HostEnvironment& env, std::span<const std::string_view> args);

// The subcommands (connect.cpp, disconnect.cpp, status.cpp).
HostResult runConnect(const HostEnvironment& env, const std::string& tunnel,
                      const std::string& configPath);
HostResult runDisconnect(const HostEnvironment& env, const std::string& tunnel);
HostResult runStatus(const HostEnvironment& env, const std::string& tunnel);
// portal.cpp: the portal hole in the kill switch (portal_hole.h).
HostResult runPortalOpen(const HostEnvironment& env, const std::string& tunnel, int seconds);
HostResult runPortalClose(const HostEnvironment& env, const std::string& tunnel);
// boot.cpp: the kill switch at boot (boot_kill_switch.h), from the daemon's
// state directory.
HostResult runBootKillSwitch(const HostEnvironment& env, const std::string& stateDir);

// For the subcommands: a failed run with `sentence` on standard error.
HostResult failure(const std::string& sentence);
// Whether this process has CAP_NET_ADMIN in effect.
bool hasNetAdmin();

}  // namespace vantelmoor::linuxhelper
