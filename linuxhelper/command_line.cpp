/*
 * Turns the argument list into a CommandLine or a sentence for the user, stopping at the first
 * problem. The subcommand is settled first because it decides which flags are accepted; the flags
 * are then collected in any order, and only after the last one are missing or invalid values
 * looked for. An unexpected flag is therefore reported before a missing one.
 */
#include "command_line.h"

#include <algorithm>
#include <charconv>

#include "common/interface_name.h"

namespace vantelmoor::linuxhelper {

const std::string_view kUsage =
    "Usage: VantelmoorNetworkHost connect --tunnel-name NAME --config-path PATH | "
    "disconnect --tunnel-name NAME | status --tunnel-name NAME | "
    "portal-open --tunnel-name NAME --seconds N | portal-close --tunnel-name NAME | "
    "boot-kill-switch --state-dir DIR";

std::variant<CommandLine, std::string> parseCommandLine(std::span<const std::string_view> args) {
  if (args.empty()) {
    return std::string(
        "Missing subcommand (connect, disconnect, status, portal-open, portal-close or "
        "boot-kill-switch).");
  }
  CommandLine out;
  const std::string_view verb = args[0];
  if (verb == "connect") {
    out.command = Subcommand::kConnect;
  } else if (verb == "disconnect") {
    out.command = Subcommand::kDisconnect;
  } else if (verb == "status") {
    out.command = Subcommand::kStatus;
  } else if (verb == "portal-open") {
    out.command = Subcommand::kPortalOpen;
  } else if (verb == "portal-close") {
    out.command = Subcommand::kPortalClose;
  } else if (verb == "boot-kill-switch") {
    out.command = Subcommand::kBootKillSwitch;
  } else {
    return "Unknown subcommand \"" + std::string(verb) +
           "\" (expected connect, disconnect, status, portal-open, portal-close or "
           "boot-kill-switch).";
  }

  // Empty optionals mark flags not yet seen, which is how a repeated flag and a missing one are
  // told apart from one given an empty value.
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> seconds;
  std::optional<std::string> stateDir;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inlineValue;
    // Splits at the first "=", so "--config-path=/a=b" gives the value "/a=b". A word without "--"
    // is left whole.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    std::optional<std::string>* slot = nullptr;
    if (arg == "--tunnel-name" && out.command != Subcommand::kBootKillSwitch) {
      slot = &name;
    } else if (arg == "--state-dir" && out.command == Subcommand::kBootKillSwitch) {
      slot = &stateDir;
    } else if (arg == "--config-path" && out.command == Subcommand::kConnect) {
      slot = &path;
    } else if (arg == "--seconds" && out.command == Subcommand::kPortalOpen) {
      slot = &seconds;
    } else {
      // Quotes args[i] rather than arg, so that the user sees the word as typed, with its "=value"
      // part.
      return "Unexpected argument \"" + std::string(args[i]) + "\" for " + std::string(verb) + ".";
    }
    // Checked before a value is taken, so a second flag is refused even when its value is the same
    // or absent.
    if (slot->has_value()) return std::string(arg) + " is given more than once.";
    if (inlineValue) {
      *slot = std::string(*inlineValue);
    } else if (i + 1 < args.size()) {
      *slot = std::string(args[++i]);
    } else {
      return std::string(arg) + " needs a value.";
    }
  }

  // Returns before the name check, since this subcommand accepts no --tunnel-name; tunnelName
  // stays empty.
  if (out.command == Subcommand::kBootKillSwitch) {
    if (!stateDir || stateDir->empty()) return std::string("Missing --state-dir.");
    out.stateDir = std::move(*stateDir);
    return out;
  }
  if (!name) return std::string("Missing --tunnel-name.");
  if (!common::isValidInterfaceName(*name)) {
    return "Invalid tunnel name \"" + *name +
           "\": use 1 to 15 letters, digits or the characters _=+.- (not \".\" or \"..\").";
  }
  out.tunnelName = std::move(*name);
  if (out.command == Subcommand::kConnect) {
    if (!path || path->empty()) return std::string("Missing --config-path.");
    out.configPath = std::move(*path);
  }
  if (out.command == Subcommand::kPortalOpen) {
    if (!seconds) return std::string("Missing --seconds.");
    int value = 0;
    // from_chars stops at the first character that is not part of the number, so the whole text
    // counts only if end reaches its end: "60s" is refused. A number too large for int comes back
    // as an error in ec, and "-5" parses but falls below 1.
    const auto [end, ec] =
        std::from_chars(seconds->data(), seconds->data() + seconds->size(), value);
    if (ec != std::errc{} || end != seconds->data() + seconds->size() || value < 1 || value > 900) {
      return "Invalid --seconds \"" + *seconds + "\": use a whole number from 1 to 900.";
    }
    out.portalSeconds = value;
  }
  return out;
}

}  // namespace vantelmoor::linuxhelper
