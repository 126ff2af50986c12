// What the helper needs to know about a wg-quick configuration before it
// hands the file to wg-quick.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantelmoor::linuxhelper {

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

// `text` without the DNS lines of its Interface section(s), as scanConfig
// finds them, so that wg-quick leaves name resolution alone. Every other byte
// is kept as it is, line endings included.
std::string withoutInterfaceDns(std::string_view text);

}  // namespace vantelmoor::linuxhelper
