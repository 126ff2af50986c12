// Reading a wg-quick configuration by wg-quick's own rules: the facts the
// helper checks before it changes anything, the key lines by section, and the
// white space and key comparison those rules use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantelmoor::linuxhelper {

// The largest configuration the helper reads.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;

struct ConfigFacts {
  bool setsDns = false;            // a DNS key in [Interface]: wg-quick will call resolvconf
  std::vector<std::string> hooks;  // PreUp/PostUp/PreDown/PostDown keys present, in file order

  bool operator==(const ConfigFacts&) const = default;
};

// Scans `text` the way wg-quick reads its file, so that what is found here is
// what wg-quick would act on: "#" starts a comment anywhere on a line; key and
// value are trimmed around the first "="; a line whose key is "[Interface]"
// (any letter case) opens the Interface section and any other key starting
// with "[" closes it; keys compare without regard to letter case. Written by
// hand because the rules are wg-quick's own, not those of an INI library.
ConfigFacts scanConfig(std::string_view text);

// One "Key = value" line as wg-quick reads it: the section it is in
// ("Interface", "Peer", or "" before any or in an unknown one), the key as
// written, and the value trimmed, without its comment. `sectionNumber`
// counts the section headers before the line, so that the keys of one
// [Peer] can be told from those of the next.
struct ConfigEntry {
  int sectionNumber = 0;
  std::string section;
  std::string key;
  std::string value;

  bool operator==(const ConfigEntry&) const = default;
};

// Whether a key is `wanted`, compared as wg-quick compares keys (ASCII
// letters without regard to case).
bool keyIs(std::string_view key, std::string_view wanted);

// White space as wg-quick trims it: bash's [[:space:]] in the C locale.
bool isConfigSpace(char c);
// `s` without white space (isConfigSpace) at either end.
std::string_view trimConfigSpace(std::string_view s);

// Every key line of `text`, in file order, read by the same rules as
// scanConfig. The section headers themselves are not entries.
std::vector<ConfigEntry> configEntries(std::string_view text);

}  // namespace vantelmoor::linuxhelper
