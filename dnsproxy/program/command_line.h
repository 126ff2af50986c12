// The VantelmoorDNSProxy command line and the provider configuration it
// names: pure parsing (no I/O but reading the configuration file), so it
// can be fuzzed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "linux_host.h"
#include "platform.h"

namespace vantelmoor::dnsproxy {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;       // stopped by SIGTERM or SIGINT
inline constexpr int kExitFailure = 1;  // start refused, bad configuration, cannot listen
inline constexpr int kExitUsage = 2;    // command-line syntax error

// The stop reason passed to stopProxy for SIGTERM and SIGINT (an operator's
// stop, the platform's "user initiated" code).
inline constexpr std::int64_t kStopReasonOperator = 1;

struct CommandLine {
  std::optional<std::string> providerConfigPath;  // --provider-config FILE
  std::optional<std::string> dohUrl;              // --doh-url URL
  std::vector<std::string> fallbackDohUrls;       // --fallback-doh-url URL, each in order
  std::optional<std::string> bootstrapDns;        // --bootstrap-dns ADDR[:PORT][,...]
  std::optional<std::size_t> cacheSize;           // --cache-size N
  bool padQueries = false;                        // --pad-queries
  std::optional<std::string> metricsListen;       // --metrics-listen [ADDR:]PORT
  std::string listen = "127.0.0.1:5053";          // --listen ADDR:PORT
  LinuxHostOptions host;  // --max-udp-flows, --max-tcp-connections, --idle-timeout, --shards
  bool help = false;      // --help, -h
};

// Parses the arguments after the program name. Accepts "--flag VALUE" and
// "--flag=VALUE". Returns the error text for a syntax error (unknown flag,
// missing or malformed value, both or neither of --provider-config and
// --doh-url without --help).
std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args);

// The --help text.
std::string usageText();

// A provider configuration, or why there is none.
struct ConfigResult {
  std::optional<Options> options;
  std::string error;  // set when options is absent
};

// Parses a provider configuration: a JSON object (at most 1 MiB). source
// names the text in error messages (the file's path).
ConfigResult parseProviderConfig(std::string_view text, const std::string& source);
// Reads and parses the file at path.
ConfigResult loadProviderConfig(const std::string& path);
// The configuration the command line names: the file, or {"dohUrl": URL}.
// --fallback-doh-url values, when given, become "fallbackDohUrls" beside the
// dohUrl, in place of any the file holds; --bootstrap-dns entries likewise
// become the configuration's "bootstrapDns" (replacing the file's own), and
// --cache-size and --pad-queries its "cacheSize" and "padQueries".
ConfigResult configFromCommandLine(const CommandLine& commandLine);

}  // namespace vantelmoor::dnsproxy
