// Fuzzes the configuration parser, the names derived from the import's name
// and the white-space trim. Input: the
// import name, a NUL byte, then the configuration text (no NUL: the whole
// input is the text, imported as office.conf).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.h"
#include "config_summary.h"

using namespace vantelmoor::daemon;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view name = "office.conf";
  std::string_view content = input;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    name = input.substr(0, nul);
    content = input.substr(nul + 1);
  }

  std::string_view trimmed = vantelmoor::common::trimUnicodeSpace(content);
  check(vantelmoor::common::trimUnicodeSpace(trimmed) == trimmed);

  ConfigSummaryResult r = parseConfigSummary(name, content);
  if (r.err) {
    const std::string& t = r.err.text();
    if (name.size() > kMaxConfigNameBytes) {
      check(t == "WireGuard config name must be at most 255 bytes.");
      return 0;
    }
    check(t == "failed to read WireGuard config: line too long" ||
          t == "WireGuard config must contain both [Interface] and [Peer] sections.");
    return 0;
  }
  check(!r.summary.configName.empty());
  check(r.summary.configName == deriveConfigName(name));
  check(vantelmoor::common::trimUnicodeSpace(r.summary.configName) == r.summary.configName);
  check(vantelmoor::common::trimUnicodeSpace(r.summary.endpoint) == r.summary.endpoint);
  // The library's name: one file name, trimmed, never longer than the
  // import's name (or the fallback).
  const std::string libraryName = deriveLibraryName(name);
  check(!libraryName.empty());
  check(vantelmoor::common::trimUnicodeSpace(libraryName) == libraryName);
  check(libraryName == "/" || libraryName.find('/') == std::string::npos);
  check(libraryName.size() <= name.size() || libraryName == "Imported Config");
  // The endpoint is a value taken from one line of the text.
  check(r.summary.endpoint.find('\n') == std::string::npos);
  check(content.find(r.summary.endpoint) != std::string_view::npos);
  return 0;
}
