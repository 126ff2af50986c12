// The live interface as wg reports it, and taking down whatever is left of a
// tunnel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control_status.h"
#include "host.h"
#include "leak_guard.h"
#include "process.h"
#include "tunnel_files.h"

namespace vantelmoor::linuxhelper {

inline constexpr std::string_view kWgToolsMissing =
    "wg-quick and wg were not found; install the wireguard-tools package.";

bool interfaceExists(const std::string& tunnel);

// "PROGRAM exited with status N" or "PROGRAM was killed by signal N".
std::string howItEnded(std::string_view program, const ChildOutcome& r);

struct LiveReading {
  bool started = false;  // wg could be run
  bool ok = false;       // wg read the interface and its dump made sense
  InterfaceReading reading;
  std::string dump;   // wg's output when ok
  std::string error;  // wg's first relevant line when not ok
};

// What `wg show TUNNEL dump` reports.
LiveReading readInterface(const HostEnvironment& env, const std::string& tunnel);

// The leak guard's view of one tunnel of this helper.
LeakContext leakFor(const HostEnvironment& env, const std::string& tunnel);

// Takes down whatever is left of `tunnel`: the interface with its routes,
// policy rules, nftables tables and DNS (teardownInterface, with the hooks of
// the copy it was brought up with), a wireguard-go still serving it, and the
// copy.
// A tunnel that is not there is no error. An interface of that name that is
// not WireGuard's is left alone and reported. The DNS is taken back first
// (undoDns); its notes for standard error go to `notes` when given. The kill
// switch stays. `downHooks`: run the copy's PreDown and PostDown (a
// disconnect).
std::optional<std::string> teardown(const HostEnvironment& env, const std::string& tunnel,
                                    const TunnelFiles& files, std::string* notes = nullptr,
                                    bool downHooks = false);

}  // namespace vantelmoor::linuxhelper
