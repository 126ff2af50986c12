// Feeds arbitrary bytes to the helper's text readers: the wg dump reader,
// the configuration scanner and its DNS-line remover, the failure summariser
// and the argument parser (arguments split at NUL bytes).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "config_scan.h"
#include "control_status.h"
#include "failure_summary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantelmoor::linuxhelper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reading = parseWgDump(text)) {
    toJson(connectedStatus(*reading, true, "wg0", 0));
  }
  // Dropping the DNS lines leaves none for wg-quick and nothing else changes.
  const auto facts = scanConfig(text);
  const auto withoutDns = scanConfig(withoutInterfaceDns(text));
  if (withoutDns.setsDns || withoutDns.hooks != facts.hooks) __builtin_trap();
  const auto sentence = summarizeWgQuickFailure("wg0", text, text, "x");
  if (sentence.empty() || sentence.size() > 600) __builtin_trap();
  std::vector<std::string_view> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == '\0') {
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parseCommandLine(args);
  return 0;
}
