// vantelmoorctl's command line: global flags, the Subcommand and its flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantelmoor::ctl {

enum class Subcommand {
  kStatus,
  kImport,
  kConnect,
  kDisconnect,
  kWatch,
  kList,
  kUse,
  kRemove,
  kDoctor,
  kPortal
};

inline constexpr std::uint16_t kDefaultPort = 49172;
inline constexpr const char* kDefaultTokenFile = "/etc/vantelmoor/token";
inline constexpr int kDefaultWaitSeconds = 60;
inline constexpr const char* kDefaultSocket = "/run/vantelmoor/control.sock";

struct CtlCommand {
  Subcommand command = Subcommand::kStatus;
  bool json = false;                  // status, watch, list
  std::string file;                   // import: a path, or "-" for standard input
  std::optional<std::string> name;    // import --name; use, remove, connect: the stored config
  std::optional<int> waitSeconds;     // connect --wait [SECONDS]
  std::string dns = "127.0.0.1:53";   // doctor --dns ADDR[:PORT]
  bool portalOpen = false;            // portal open (else: portal, portal status)
  int portalMinutes = 5;              // portal open --minutes N
  std::string tokenFile;              // resolved: flag, environment, default
  std::uint16_t port = kDefaultPort;  // resolved: flag, environment, default
  // The Unix control socket from --socket or VANTELMOOR_SOCKET; empty
  // when neither names one (then the default socket, when it exists and no
  // port was asked for, else TCP).
  std::string socketPath;
  bool portGiven = false;  // --port or VANTELMOOR_PORT
  // --timeout: the answer time-out, and watch's silence limit.
  std::optional<std::chrono::milliseconds> timeout;
};

// What the command line asks for: a command to run, or text to print and an
// exit status (help: stdout, 0; usage error: one line on stderr, 2).
struct ParseResult {
  std::optional<CtlCommand> command;
  std::string out;
  std::string err;
  int exitCode = 0;
};

// getenv's shape, so that tests can hand in their own environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// args without the program name. Flags take "--flag VALUE" or
// "--flag=VALUE" and may come before or after the Subcommand.
ParseResult parseCommandLine(const std::vector<std::string>& args, const EnvLookup& env);

}  // namespace vantelmoor::ctl
