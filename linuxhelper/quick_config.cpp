/*
 * Parses a wg-quick configuration in two passes and answers routing questions about the result.
 * parseQuickConfig takes wg-quick's own [Interface] keys and gathers the remaining lines in
 * wgText; checkWgText then reads that text by wg's rules and fills in the peers and fwMark. The
 * first problem in either pass ends parsing with a sentence instead of a config. Peer prefixes are
 * stored masked, and routePrefixes and routesEverything work from those.
 */
#include "quick_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "config_scan.h"

namespace vantelmoor::linuxhelper {

namespace {

// Splits at commas and white space, as wg-quick's ${value//,/ } does.
std::vector<std::string> words(std::string_view value) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : value) {
    if (c == ',' || isConfigSpace(c)) {
      // Skipping empty words lets "a, b" yield two words although two separators meet. The clear()
      // below is needed because a moved-from string has unspecified content.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The whole text must be one number that fits T: an empty string, "1420x", or 65536 for a 16-bit T
// gives nothing. Signed types accept a leading minus, so callers check the range themselves.
template <class T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// strtoul(s, NULL, 0) as wg reads an fwmark: decimal, 0x hexadecimal, or
// octal with a leading 0; 32 bits.
std::optional<std::uint32_t> cNumber(std::string_view s) {
  // "0x10" reads as 16, "010" as 8 and a lone "0" as decimal zero. A bare "0x" is too short for
  // the hexadecimal branch, falls into octal and fails at the 'x'.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A WireGuard key as wg reads it: 44 characters of base64, the last "=".
bool isKey(std::string_view s) {
  if (s.size() != 44 || s[43] != '=') return false;
  return std::all_of(s.begin(), s.begin() + 43, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

std::string lineName(int line) { return "line " + std::to_string(line); }

std::string wgRefusal(std::string_view what, int line) {
  return "WireGuard rejected the configuration: " + std::string(what) + " (" + lineName(line) + ")";
}

std::string quickRefusal(int line, std::string_view what) {
  return "The configuration cannot be used: " + lineName(line) + ": " + std::string(what);
}

// Checks one [Interface] or [Peer] key line of what goes to `wg setconf`.
std::optional<std::string> checkWgKey(std::string_view key, std::string_view value, bool peer,
                                      int line, QuickConfig& config) {
  if (!peer) {
    if (keyIs(key, "PrivateKey")) {
      if (!isKey(value)) return wgRefusal("Key is not the correct length or format", line);
      return std::nullopt;
    }
    if (keyIs(key, "ListenPort")) {
      if (value.empty()) return wgRefusal("Unable to parse port", line);
      return std::nullopt;  // wg also takes service names
    }
    if (keyIs(key, "FwMark")) {
      if (keyIs(value, "off")) {
        config.fwMark.reset();
        return std::nullopt;
      }
      const auto mark = cNumber(value);
      if (!mark) return wgRefusal("Fwmark is neither \"off\" nor a 32-bit number", line);
      // Zero and "off" both clear the mark, so a later FwMark line replaces whatever an earlier
      // one set.
      config.fwMark = *mark == 0 ? std::nullopt : std::optional<std::uint32_t>(*mark);
      return std::nullopt;
    }
    return wgRefusal("Line unrecognized", line);
  }
  // checkWgText appends a peer at each [Peer] header before it passes on any key of that section,
  // so back() is valid here.
  QuickPeer& current = config.peers.back();
  if (keyIs(key, "PublicKey") || keyIs(key, "PresharedKey")) {
    if (!isKey(value)) return wgRefusal("Key is not the correct length or format", line);
    return std::nullopt;
  }
  if (keyIs(key, "Endpoint")) {
    // The last colon separates the port, so an IPv6 host such as "[fd00::1]:51820" keeps its inner
    // colons.
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == value.size()) {
      return wgRefusal("Unable to parse endpoint; it needs a host and a port", line);
    }
    current.endpoint = std::string(value);
    return std::nullopt;
  }
  if (keyIs(key, "AllowedIPs")) {
    // An empty value adds no prefixes, and one trailing comma is accepted because nothing remains
    // after it. An empty piece between two commas reaches parseIpPrefix and is refused.
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto piece = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      const auto prefix = parseIpPrefix(piece);
      if (!prefix)
        return wgRefusal("Unable to parse IP address `" + std::string(piece) + "'", line);
      current.allowedIps.push_back(prefix->masked());
    }
    return std::nullopt;
  }
  if (keyIs(key, "PersistentKeepalive")) {
    if (!keyIs(value, "off") && !decimal<std::uint16_t>(value)) {
      return wgRefusal("Persistent keepalive interval is neither \"off\" nor a number", line);
    }
    return std::nullopt;
  }
  return wgRefusal("Line unrecognized", line);
}

// Reads the text for `wg setconf` by wg's rules.
std::optional<std::string> checkWgText(std::string_view text, QuickConfig& config) {
  enum class Section { kNone, kInterface, kPeer } section = Section::kNone;
  int number = 0;
  int peerLine = 0;
  // Starts true so that text without a peer passes; each [Peer] header sets it to false until a
  // PublicKey line follows.
  bool peerHasKey = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    raw = raw.substr(0, raw.find('#'));
    // White space is dropped inside the line as well as at its ends, so "AllowedIPs = a, b"
    // becomes "AllowedIPs=a,b". checkWgKey therefore splits at commas without trimming.
    std::string line;
    for (const char c : raw) {
      if (!isConfigSpace(c)) line += c;
    }
    if (line.empty()) continue;
    if (keyIs(line, "[Interface]") || keyIs(line, "[Peer]")) {
      // A peer is known to be complete only when the next section starts or the text ends, so this
      // test is repeated after the loop. The message names the line of the incomplete peer's
      // header, not the current one.
      if (!peerHasKey) return wgRefusal("A peer is missing a public key", peerLine);
      section = keyIs(line, "[Peer]") ? Section::kPeer : Section::kInterface;
      if (section == Section::kPeer) {
        config.peers.emplace_back();
        peerHasKey = false;
        peerLine = number;
      }
      continue;
    }
    // Splitting at the first '=' leaves the padding '=' of a base64 key in the value.
    const auto eq = line.find('=');
    if (section == Section::kNone || eq == std::string::npos || eq == 0) {
      return wgRefusal("Line unrecognized", number);
    }
    const std::string_view key = std::string_view(line).substr(0, eq);
    const std::string_view value = std::string_view(line).substr(eq + 1);
    if (section == Section::kPeer && keyIs(key, "PublicKey")) peerHasKey = true;
    if (auto problem = checkWgKey(key, value, section == Section::kPeer, number, config)) {
      return problem;
    }
  }
  if (!peerHasKey) return wgRefusal("A peer is missing a public key", peerLine);
  return std::nullopt;
}

}  // namespace

IpPrefix IpPrefix::masked() const {
  IpPrefix out = *this;
  for (int bit = length; bit < bitCount(); ++bit) {
    out.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80U >> (bit % 8)));
  }
  return out;
}

bool IpPrefix::contains(const IpPrefix& other) const {
  if (other.v6 != v6 || other.length < length) return false;
  IpPrefix narrowed = other;
  narrowed.length = length;
  return narrowed.masked().bytes == masked().bytes;
}

std::string IpPrefix::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(length);
}

std::optional<IpPrefix> parseIpPrefix(std::string_view text) {
  // The bytes start at zero and IPv4 writes only four of them. The other twelve must stay zero
  // because equality and contains() compare all sixteen.
  IpPrefix prefix;
  const auto slash = text.find('/');
  const std::string address(text.substr(0, slash));
  if (address.find(':') != std::string::npos) {
    prefix.v6 = true;
    if (::inet_pton(AF_INET6, address.c_str(), prefix.bytes.data()) != 1) return std::nullopt;
  } else if (::inet_pton(AF_INET, address.c_str(), prefix.bytes.data()) != 1) {
    return std::nullopt;
  }
  prefix.length = prefix.bitCount();
  if (slash != std::string_view::npos) {
    const auto length = decimal<int>(text.substr(slash + 1));
    // A slash with nothing after it is refused, since decimal() returns nothing for empty text.
    if (!length || *length < 0 || *length > prefix.bitCount()) return std::nullopt;
    prefix.length = *length;
  }
  return prefix;
}

std::variant<QuickConfig, std::string> parseQuickConfig(std::string_view text) {
  QuickConfig config;
  bool inInterface = false;
  int number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // The line keeps its newline so that it can be copied into wgText byte for byte.
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? nl : nl + 1);
    rest.remove_prefix(line.size());
    ++number;
    const std::string_view content = line.substr(0, line.find('#'));
    const auto eq = content.find('=');
    // Without an '=' the whole content serves as both key and value. That is how a section header
    // arrives as a key, and why a bare "MTU" line is refused with "MTU" as its value.
    const std::string_view key = trimConfigSpace(content.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos
                                       ? trimConfigSpace(content)
                                       : trimConfigSpace(content.substr(eq + 1));
    // Any section header ends [Interface], so a key such as MTU under [Peer] is left for wg's
    // check. The header line itself also goes into wgText, where checkWgText needs it.
    if (key.starts_with("[")) inInterface = false;
    if (keyIs(key, "[Interface]")) inInterface = true;
    auto take = [&](std::string_view wanted) { return inInterface && keyIs(key, wanted); };
    if (take("Address")) {
      for (const auto& word : words(value)) {
        const auto prefix = parseIpPrefix(word);
        if (!prefix) {
          return quickRefusal(
              number, "Address `" + word + "' is not an IP address with an optional prefix length");
        }
        config.addresses.push_back(*prefix);
      }
    } else if (take("MTU") && value.empty()) {
      config.mtu.reset();
    } else if (take("MTU")) {
      const auto mtu = decimal<int>(value);
      if (!mtu || *mtu < 68 || *mtu > 65535) {
        return quickRefusal(number,
                            "MTU `" + std::string(value) + "' is not a number from 68 to 65535");
      }
      config.mtu = *mtu;
    } else if (take("DNS")) {
      for (const auto& word : words(value)) {
        // A colon marks an IPv6 server, and digits and dots alone an IPv4 one; "home.lan" becomes
        // a search domain. This only sorts the words, it does not validate the addresses.
        const bool server = word.find(':') != std::string::npos ||
                            std::all_of(word.begin(), word.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
        (server ? config.dnsServers : config.dnsSearch).push_back(word);
      }
    } else if (take("Table")) {
      if (value.empty() || keyIs(value, "auto")) {
        config.table = {};
      } else if (keyIs(value, "off")) {
        config.table = {RouteTable::Kind::kOff, 0};
      } else if (value == "main" || value == "default" || value == "local") {
        // These three names must match exactly, while "auto" and "off" are compared through keyIs.
        const std::uint32_t n = value == "main" ? 254 : value == "default" ? 253 : 255;
        config.table = {RouteTable::Kind::kNumber, n};
      } else if (const auto n = decimal<std::uint32_t>(value); n && *n != 0) {
        config.table = {RouteTable::Kind::kNumber, *n};
      } else {
        return quickRefusal(number, "Table `" + std::string(value) +
                                        "' is neither off, auto nor a routing table number");
      }
    } else if (take("PreUp")) {
      // Hooks accumulate in file order, already cut at any '#'. A "%i" stays in place until
      // expandHook is called.
      config.preUp.emplace_back(value);
    } else if (take("PostUp")) {
      config.postUp.emplace_back(value);
    } else if (take("PreDown")) {
      config.preDown.emplace_back(value);
    } else if (take("PostDown")) {
      config.postDown.emplace_back(value);
    } else if (take("SaveConfig")) {
      if (keyIs(value, "true")) {
        return "The configuration has SaveConfig = true (" + lineName(number) +
               "), which would rewrite it from the live interface on disconnect; the daemon "
               "keeps the stored configuration, so remove that line";
      }
      if (!keyIs(value, "false")) {
        return quickRefusal(number,
                            "SaveConfig `" + std::string(value) + "' is neither true nor false");
      }
    } else {
      // Comments, blank lines, headers and keys not taken above all pass through here; the
      // continue avoids adding a second newline.
      config.wgText += line;
      continue;
    }
    // wg-quick's own line: a blank one keeps wg's line numbers.
    config.wgText += line.ends_with('\n') ? "\n" : "";
  }
  // This must wait until wgText is complete. It also fills config.peers and config.fwMark, which
  // are empty until now.
  if (auto problem = checkWgText(config.wgText, config)) return *problem;
  return config;
}

// The inserted name is not scanned again, and a '%' not followed by 'i' is kept. With tunnel
// "wg0", "%%i" becomes "%wg0".
std::string expandHook(std::string_view hook, std::string_view tunnel) {
  std::string out;
  for (std::size_t i = 0; i < hook.size(); ++i) {
    if (hook[i] == '%' && i + 1 < hook.size() && hook[i + 1] == 'i') {
      out += tunnel;
      ++i;
    } else {
      out += hook[i];
    }
  }
  return out;
}

std::vector<IpPrefix> routePrefixes(const QuickConfig& config) {
  std::vector<IpPrefix> out;
  for (const auto& peer : config.peers) {
    for (const auto& prefix : peer.allowedIps) {
      if (std::find(out.begin(), out.end(), prefix) == out.end()) out.push_back(prefix);
    }
  }
  // `sort -nr -k 2 -t /` in the C locale: prefix length, then the whole
  // text, both descending.
  std::sort(out.begin(), out.end(), [](const IpPrefix& a, const IpPrefix& b) {
    return a.length != b.length ? a.length > b.length : a.text() > b.text();
  });
  return out;
}

bool routesEverything(const QuickConfig& config) {
  using Address = unsigned __int128;
  // The families are examined separately because their numeric ranges would overlap; full coverage
  // of either one is enough.
  for (const bool v6 : {false, true}) {
    // The family's prefixes as address ranges, merged from the lowest.
    std::vector<std::pair<Address, Address>> ranges;
    for (const auto& peer : config.peers) {
      for (const auto& prefix : peer.allowedIps) {
        if (prefix.v6 != v6) continue;
        Address first = 0;
        for (int i = 0; i < prefix.bitCount() / 8; ++i) first = (first << 8) | prefix.bytes[i];
        const int hostBits = prefix.bitCount() - prefix.length;
        // Shifting a 128-bit value by 128 is undefined, so ::/0 gets its all-ones span directly.
        const Address span = hostBits == 128 ? ~Address{0} : (Address{1} << hostBits) - 1;
        first &= ~span;
        ranges.emplace_back(first, first + span);
      }
    }
    std::sort(ranges.begin(), ranges.end());
    const Address last = v6 ? ~Address{0} : Address{0xFFFFFFFFU};
    Address next = 0;  // the lowest address not covered yet
    bool covered = false;
    for (const auto& [from, to] : ranges) {
      // The ranges are sorted by start, so no later one can fill this gap.
      if (from > next) break;
      if (to >= last) {
        covered = true;
        break;
      }
      // A range nested in an earlier one may end below `next`, and max() keeps it from moving
      // coverage backwards.
      next = std::max(next, to + 1);
    }
    if (covered) return true;
  }
  return false;
}

}  // namespace vantelmoor::linuxhelper
