// Feeds arbitrary bytes to the wg-quick configuration reader. Whatever it
// accepts must hand wg a text that it accepts again with the same peers and
// fwmark and without any of wg-quick's own keys, and every prefix it read
// must read back from its own text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "quick_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantelmoor::linuxhelper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseQuickConfig(text);
  if (const auto* problem = std::get_if<std::string>(&parsed)) {
    if (problem->empty() || problem->find("line ") == std::string::npos) __builtin_trap();
    return 0;
  }
  const auto& config = std::get<QuickConfig>(parsed);
  const auto again = parseQuickConfig(config.wgText);
  if (!std::holds_alternative<QuickConfig>(again)) __builtin_trap();
  const auto& second = std::get<QuickConfig>(again);
  if (second.peers != config.peers || second.fwMark != config.fwMark) __builtin_trap();
  if (!second.addresses.empty() || second.mtu || second.hasHooks() || !second.dnsServers.empty() ||
      !second.dnsSearch.empty() || second.wgText != config.wgText) {
    __builtin_trap();
  }
  for (const auto& prefix : config.addresses) {
    const auto back = parseIpPrefix(prefix.text());
    if (!back || back->masked() != prefix.masked()) __builtin_trap();
  }
  for (const auto& prefix : routePrefixes(config)) {
    if (prefix.masked() != prefix) __builtin_trap();
  }
  return 0;
}
