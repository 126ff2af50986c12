// Command line of the Linux host helper and the interface-name rule.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vantelmoor::linuxhelper {

enum class Subcommand {
  kConnect,
  kDisconnect,
  kStatus,
  kPortalOpen,
  kPortalClose,
  kBootKillSwitch
};

struct CommandLine {
  Subcommand command = Subcommand::kStatus;
  std::string tunnelName;
  std::optional<std::string> configPath;  // present for connect only
  std::optional<std::string> stateDir;    // present for boot-kill-switch only
  int portalSeconds = 0;                  // portal-open only

  bool operator==(const CommandLine&) const = default;
};

// One line that says how to call the helper.
extern const std::string_view kUsage;

// Parses the arguments after the program name:
//   connect --tunnel-name NAME --config-path PATH
//   disconnect --tunnel-name NAME
//   status --tunnel-name NAME
//   portal-open --tunnel-name NAME --seconds N   (1 to 900)
//   portal-close --tunnel-name NAME
//   boot-kill-switch --state-dir DIR   (the tunnel's name comes from the
//                                       daemon's options; see
//                                       boot_kill_switch.h)
// A flag's value follows it as the next argument or after "=". Returns the
// command line, or a sentence saying what is wrong (ending in a full stop).
std::variant<CommandLine, std::string> parseCommandLine(std::span<const std::string_view> args);

}  // namespace vantelmoor::linuxhelper
