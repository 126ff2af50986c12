// The daemon's command line: four flags, parsed by a pure function so that
// the rules can be tested and fuzzed without ending the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantelmoor::daemon {

struct DaemonSettings {
  std::int64_t port = 49172;  // not range-checked here: listening reports a bad port
  std::string token;
  std::string stateDir;
  std::string interfaceName = "vantelmoor";
  std::string tokenFile;      // --token-file: read the token from this file
  std::string controlSocket;  // --control-socket: a Unix socket to serve on as well
  bool autoConnect = false;   // --auto-connect: keep the tunnel up across restarts

  bool operator==(const DaemonSettings&) const = default;
};

// What parseCommandLine decided. The caller writes `output` to standard error
// (standard output for kVersion) when not empty and, unless kind is kRun,
// exits with `exitCode`.
struct CommandLineResult {
  enum class Kind { kRun, kHelp, kVersion, kError };
  Kind kind = Kind::kRun;
  DaemonSettings settings;  // meaningful for kRun
  std::string output;       // kHelp: the usage; kVersion: "vantelmoor-daemon VERSION";
                            // kError: the error line and the usage
  int exitCode = 0;         // 0 for kRun, kHelp and kVersion, 2 for kError
};

// Parses the arguments that follow the program name. Never fails otherwise,
// never writes anything, never exits.
CommandLineResult parseCommandLine(std::span<const std::string_view> args);

// Whether the flag (its name without dashes) takes a value; boolean flags
// take none unless written "--flag=value".
bool flagTakesValue(std::string_view name);

// The usage summary: "Usage of vantelmoor-daemon:" and one entry per flag.
std::string usageText();

}  // namespace vantelmoor::daemon
