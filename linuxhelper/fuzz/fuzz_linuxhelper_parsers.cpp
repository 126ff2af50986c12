// Feeds arbitrary bytes to the helper's text readers: the wg dump reader,
// the configuration scanner and its DNS-line remover, the failure summariser
// the argument parser (arguments split at NUL bytes), and the readers behind
// DNS, the kill switch and the handshake watch.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "config_scan.h"
#include "control_status.h"
#include "dns_setup.h"
#include "failure_summary.h"
#include "handshake_watch.h"
#include "kill_switch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantelmoor::linuxhelper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reading = parseWgDump(text)) {
    toJson(connectedStatus(*reading, true, "wg0", 0));
  }
  scanConfig(text);
  // The helper's resolv.conf has exactly its own lines: no value can add one.
  const auto dns = interfaceDns(text);
  const auto resolvConf = resolvConfText(dns, "wg0");
  const auto lines =
      static_cast<std::size_t>(std::count(resolvConf.begin(), resolvConf.end(), '\n'));
  if (lines != 2 + dns.servers.size() + (dns.searchDomains.empty() ? 0 : 1)) __builtin_trap();
  for (const auto& endpoint : peerEndpoints(text)) {
    if (endpoint.host.empty() || endpoint.port.empty()) __builtin_trap();
  }
  firstPeerActivity(text);
  const auto sentence = summarizeWgFailure("wg0", text, text, "x");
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
