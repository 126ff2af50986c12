/*
 * Splits the daemon's option string into words, reads from it the two flags that matter at boot,
 * and weighs them with the stored intent and configuration. parseDaemonOptions reports no errors:
 * a word it does not recognise leaves the earlier values standing. planBootKillSwitch tests its
 * conditions one after another and returns at the first that fails, so reason names that one
 * alone, and the endpoint lists are filled only when install is true.
 */
#include "boot_kill_switch.h"

#include <array>

#include "common/interface_name.h"
#include "kill_switch.h"

namespace vantelmoor::linuxhelper {

namespace {

// The views point into text and are valid only as long as its buffer. Quotes have no meaning here,
// so a quoted value with a space in it becomes two words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The daemon's boolean flag values (as Go's strconv.ParseBool reads them).
std::optional<bool> flagBool(std::string_view v) {
  constexpr std::array<std::string_view, 6> kOn = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> kOff = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kOn) {
    if (v == w) return true;
  }
  for (auto w : kOff) {
    if (v == w) return false;
  }
  return std::nullopt;
}

}  // namespace

DaemonStart parseDaemonOptions(std::string_view options) {
  DaemonStart out;
  const auto args = words(options);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Passes over the values of flags not handled here, such as 8765 in "--port 8765".
    if (!arg.starts_with('-')) continue;
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "auto-connect") {
      if (!value) {
        out.autoConnect = true;
      } else if (auto on = flagBool(*value)) {
        // An unreadable value keeps the earlier setting: "--auto-connect --auto-connect=maybe"
        // stays true.
        out.autoConnect = *on;
      }
    } else if (arg == "interface-name") {
      // Takes the next word even if it starts with "-"; advancing i keeps that word from being
      // read as a flag too.
      if (!value && i + 1 < args.size()) value = args[++i];
      if (value) out.interfaceName = std::string(*value);
    }
  }
  return out;
}

BootKillSwitchPlan planBootKillSwitch(const BootKillSwitchInputs& in) {
  BootKillSwitchPlan plan;
  plan.tunnel = in.daemon.interfaceName;
  if (!in.killSwitch) {
    plan.reason = "the kill switch is off (VANTELMOOR_KILL_SWITCH is not 1)";
    return plan;
  }
  if (!in.daemon.autoConnect) {
    plan.reason = "the daemon does not connect by itself (no --auto-connect)";
    return plan;
  }
  if (!common::isValidInterfaceName(plan.tunnel)) {
    plan.reason = "the daemon's interface name is invalid";
    return plan;
  }
  // At most one line feed may follow the word, and an intent that could not be read counts as not
  // connect.
  if (!in.intent || (*in.intent != "connect\n" && *in.intent != "connect")) {
    plan.reason = "the stored intent is not connect";
    return plan;
  }
  if (!in.config) {
    plan.reason = "there is no stored configuration";
    return plan;
  }
  plan.install = true;
  for (const auto& endpoint : peerEndpoints(*in.config)) {
    if (auto numeric = numericEndpoint(endpoint)) {
      // Compares the converted endpoints, not their text, and keeps the order of the
      // configuration.
      bool seen = false;
      for (const auto& e : plan.endpoints) seen = seen || e == *numeric;
      if (!seen) plan.endpoints.push_back(*numeric);
    } else {
      plan.heldBack.push_back(endpoint.host);
    }
  }
  return plan;
}

}  // namespace vantelmoor::linuxhelper
