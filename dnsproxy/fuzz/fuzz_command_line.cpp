// Feeds arbitrary argument lists (the input split at NUL bytes) through the
// command-line parser and, for --doh-url lines, the configuration it makes,
// checking what must hold for every input:
// - a refused line has a reason;
// - an accepted line (without --help) names exactly one of a provider
//   configuration file and a resolver URL, and its counts are positive;
// - the configuration made from a --doh-url line holds that URL unaltered,
//   the --fallback-doh-url values in order, and one bootstrapDns entry per
//   comma-separated item.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

using vantelmoor::dnsproxy::CommandLine;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  auto parsed = vantelmoor::dnsproxy::parseCommandLine(args);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    check(!error->empty(), "a refusal has a reason");
    return 0;
  }
  const auto& line = std::get<CommandLine>(parsed);
  if (line.help) return 0;
  check(line.providerConfigPath.has_value() != line.dohUrl.has_value(),
        "exactly one of --provider-config and --doh-url");
  check(line.host.maxUdpFlows > 0 && line.host.maxTcpConnections > 0, "counts are positive");
  if (!line.dohUrl) return 0;  // the file is not read here
  auto config = vantelmoor::dnsproxy::configFromCommandLine(line);
  check(config.options.has_value(), "a --doh-url line always makes a configuration");
  const auto& options = *config.options;
  check(options.at("dohUrl") == *line.dohUrl, "the URL is kept unaltered");
  if (!line.fallbackDohUrls.empty()) {
    check(options.at("fallbackDohUrls") == line.fallbackDohUrls, "fallback URLs kept in order");
  }
  if (line.bootstrapDns) {
    std::size_t commas = 0;
    for (char c : *line.bootstrapDns) commas += c == ',' ? 1 : 0;
    check(options.at("bootstrapDns").size() == commas + 1, "one entry per item");
  }
  return 0;
}
