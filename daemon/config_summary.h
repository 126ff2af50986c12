// The small parser that checks a WireGuard configuration's shape and takes its
// display name and peer endpoint from it, plus the daemon's white-space trim.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

namespace vantelmoor::daemon {

// What parseConfigSummary reads from a configuration.
struct ConfigSummary {
  std::string configName;  // display name derived from the import name; never empty
  std::string endpoint;    // last Endpoint value inside a Peer section, trimmed; may be empty
};

// Either a summary (err is none) or err with one of the parser's messages.
struct ConfigSummaryResult {
  ConfigSummary summary;
  Error err;
};

// The longest line the reader accepts, in bytes (a carriage return before the
// line feed counts, the line feed does not).
inline constexpr std::size_t kMaxConfigLineBytes = 65535;

// The longest name a configuration may be imported under, in bytes: a file
// name's limit.
inline constexpr std::size_t kMaxConfigNameBytes = 255;

// Checks that name is at most kMaxConfigNameBytes long, that content has an [Interface] and a
// [Peer] section and returns the config name derived from name and the last Endpoint of a Peer
// section.
ConfigSummaryResult parseConfigSummary(std::string_view name, std::string_view content);

// The display name for a configuration imported under name ("Imported Config"
// when nothing usable is left).
std::string deriveConfigName(std::string_view name);

// The name the library keeps a configuration imported under name by: the
// file name (the part after the last "/") without a final ".conf" in any
// letter case, trimmed ("Imported Config" when nothing usable is left). It
// differs from the display name only in keeping an extension other than
// ".conf": "home.v1" and "home.v2" are two names in the library where both
// are displayed as "home". As wg-quick names a configuration file, "home"
// and "home.conf" are one name.
std::string deriveLibraryName(std::string_view name);

}  // namespace vantelmoor::daemon
