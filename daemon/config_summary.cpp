#include "config_summary.h"

#include <array>

#include "common/utf8.h"

namespace vantelmoor::daemon {
namespace {

// Hand-written: the standard library has no Unicode case mapping, and the
// daemon needs exactly the few mappings that can produce the ASCII names it
// compares against.

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text equals target (lower-case ASCII) ignoring ASCII letter case.
bool equalsIgnoringAsciiCase(std::string_view text, std::string_view target) {
  if (text.size() != target.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (asciiLower(text[i]) != target[i]) return false;
  return true;
}

// Whether the Unicode lower-casing of a section name (simple per-code-point
// mappings) equals target, a lower-case ASCII word. Only two non-ASCII code
// points lower-case to ASCII: U+0130 (capital I with dot above) to "i" and
// U+212A (Kelvin sign) to "k"; every other non-ASCII code point, and every
// invalid byte, lower-cases to something non-ASCII and so never matches.
bool lowerCaseEquals(std::string_view name, std::string_view target) {
  std::size_t t = 0;
  for (std::size_t i = 0; i < name.size();) {
    char mapped;
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      mapped = asciiLower(name[i]);
      i += 1;
    } else if (name.substr(i).starts_with("\xC4\xB0")) {  // U+0130
      mapped = 'i';
      i += 2;
    } else if (name.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A
      mapped = 'k';
      i += 3;
    } else {
      return false;
    }
    if (t >= target.size() || target[t] != mapped) return false;
    ++t;
  }
  return t == target.size();
}

constexpr std::string_view kFallbackName = "Imported Config";

// The given name's base name: trailing "/" removed, then everything up to
// the last "/" ("/" for a name made only of "/").
std::string_view importBaseName(std::string_view name) {
  std::string_view base = name;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base != "/") {
    if (auto slash = base.rfind('/'); slash != std::string_view::npos)
      base.remove_prefix(slash + 1);
  }
  return base;
}

std::string trimmedOrFallback(std::string_view base) {
  base = common::trimUnicodeSpace(base);
  if (base.empty()) return std::string(kFallbackName);
  return std::string(base);
}

}  // namespace

std::string deriveConfigName(std::string_view name) {
  if (name.empty()) return std::string(kFallbackName);
  std::string_view base = importBaseName(name);

  // Extension of the given name itself: from its last "." when no "/" follows.
  std::string_view ext;
  for (std::size_t i = name.size(); i-- > 0 && name[i] != '/';) {
    if (name[i] == '.') {
      ext = name.substr(i);
      break;
    }
  }
  if (!ext.empty() && base.ends_with(ext)) base.remove_suffix(ext.size());
  return trimmedOrFallback(base);
}

std::string deriveLibraryName(std::string_view name) {
  if (name.empty()) return std::string(kFallbackName);
  std::string_view base = common::trimUnicodeSpace(importBaseName(name));
  constexpr std::string_view kConf = ".conf";
  if (base.size() >= kConf.size() &&
      equalsIgnoringAsciiCase(base.substr(base.size() - kConf.size()), kConf)) {
    base.remove_suffix(kConf.size());
  }
  return trimmedOrFallback(base);
}

ConfigSummaryResult parseConfigSummary(std::string_view name, std::string_view content) {
  if (name.size() > kMaxConfigNameBytes) {
    return {{}, Error::make("WireGuard config name must be at most 255 bytes.")};
  }
  bool sawInterface = false;
  bool sawPeer = false;
  bool inPeer = false;
  std::string endpoint;

  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t newline = content.find('\n', pos);
    std::size_t end = newline == std::string_view::npos ? content.size() : newline;
    if (end - pos > kMaxConfigLineBytes) {
      // The reader gives up at the first over-long line, whatever came before.
      return {{}, Error::make("failed to read WireGuard config: line too long")};
    }
    // A carriage return before the line feed is white space and goes with the trim.
    std::string_view line = common::trimUnicodeSpace(content.substr(pos, end - pos));
    pos = newline == std::string_view::npos ? content.size() : newline + 1;

    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string_view section = common::trimUnicodeSpace(line.substr(1, line.size() - 2));
      inPeer = lowerCaseEquals(section, "peer");
      if (inPeer) sawPeer = true;
      if (lowerCaseEquals(section, "interface")) sawInterface = true;
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // "Endpoint" has no letter (k, s) whose Unicode simple case folding
    // reaches outside ASCII, so folding it is ASCII case-insensitivity.
    if (inPeer &&
        equalsIgnoringAsciiCase(common::trimUnicodeSpace(line.substr(0, eq)), "endpoint")) {
      endpoint = std::string(common::trimUnicodeSpace(line.substr(eq + 1)));
    }
  }

  if (!sawInterface || !sawPeer) {
    return {{}, Error::make("WireGuard config must contain both [Interface] and [Peer] sections.")};
  }
  return {{deriveConfigName(name), std::move(endpoint)}, Error()};
}

}  // namespace vantelmoor::daemon
