// The kill switch from boot. A daemon that connects by itself at start
// (--auto-connect with the stored intent "connect") with the kill switch on
// brings the tunnel up only after the network is online; what the host sends
// before (DHCP aside) would leave in the clear. The packaged
// vantelmoor-kill-switch.service therefore runs `VantelmoorNetworkHost
// boot-kill-switch` before any network manager starts, and this decides from
// the daemon's settings and state whether the table goes in and which
// endpoints it lets through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "name_lookup.h"

namespace vantelmoor::linuxhelper {

// What the daemon's options (VANTELMOOR_DAEMON_OPTS, words as the unit
// passes them) say about its start: -auto-connect or --auto-connect, alone
// or with a boolean value (the last one counts), and -interface-name /
// --interface-name NAME or =NAME (default "vantelmoor").
struct DaemonStart {
  bool autoConnect = false;
  std::string interfaceName{"vantelmoor"};

  bool operator==(const DaemonStart&) const = default;
};
DaemonStart parseDaemonOptions(std::string_view options);

struct BootKillSwitchInputs {
  bool killSwitch = false;            // VANTELMOOR_KILL_SWITCH=1
  DaemonStart daemon;                 // from VANTELMOOR_DAEMON_OPTS
  std::optional<std::string> intent;  // STATE_DIR/intent, when it could be read
  std::optional<std::string> config;  // STATE_DIR/NAME.conf, when it could be read
};

struct BootKillSwitchPlan {
  bool install = false;
  std::string tunnel;                      // the interface the table lets through
  std::vector<EndpointAddress> endpoints;  // the numeric peer endpoints
  // Host-name endpoints: nothing resolves them before the network is up, so
  // the table lets none of their addresses through. The daemon's connect
  // resolves them once the network is online (the names must then resolve
  // without it, e.g. through /etc/hosts, as for any connect with the kill
  // switch) and replaces the table with one that lets them through.
  std::vector<std::string> heldBack;
  std::string reason;  // when nothing is installed: why, for the log
};

// Installs only when the kill switch is on, the daemon auto-connects, its
// stored intent is "connect" and it has a stored configuration: exactly the
// start at which the daemon would connect by itself. Otherwise the host is
// left as it is (a daemon that will not connect must not close it).
BootKillSwitchPlan planBootKillSwitch(const BootKillSwitchInputs& in);

}  // namespace vantelmoor::linuxhelper
