#include "failure_summary.h"

#include <array>

namespace vantelmoor::linuxhelper {

namespace {

constexpr std::size_t kMaxLine = 300;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool skipped(std::string_view line) {
  constexpr std::array<std::string_view, 4> kNoise = {
      "Warning:",                     // e.g. wg's "AllowedIP has nonzero host part"
      "\xe2\x94",                     // box-drawing: wireguard-go's banner
      "Configuration parsing error",  // wg's trailer after the real message
      "INFO:",                        // wireguard-go's informational lines
  };
  if (line.empty()) return true;
  for (const auto noise : kNoise) {
    if (line.starts_with(noise)) return true;
  }
  return false;
}

// Drops "wg: " and the shell's "bash: line 1: " (a hook's error).
std::string_view withoutProgramPrefix(std::string_view line) {
  if (line.starts_with("wg: ")) return line.substr(4);
  const auto colon = line.find(": line ");
  if (colon != std::string_view::npos &&
      line.substr(0, colon).find(' ') == std::string_view::npos) {
    const auto next = line.find(": ", colon + 7);
    if (next != std::string_view::npos) return line.substr(next + 2);
  }
  return line;
}

// wg quotes the offending text (`...') after its errors; where that is about
// a key (a bad key, or an unrecognised PrivateKey line) it may be a private
// or preshared key, so it never reaches a status record or a log.
std::string withoutQuotedKey(std::string_view line) {
  const auto quote = line.find(": `");
  if (quote == std::string_view::npos) return std::string(line);
  std::string lower(line);
  for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (lower.find("key") != std::string::npos) return std::string(line.substr(0, quote));
  return std::string(line);
}

}  // namespace

std::string firstRelevantLine(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (skipped(line)) continue;
    std::string out = withoutQuotedKey(withoutProgramPrefix(line));
    if (out.size() > kMaxLine) {
      out.resize(kMaxLine);
      out += "...";
    }
    return out;
  }
  return {};
}

std::string asSentence(std::string s) {
  if (!s.empty() && s.front() >= 'a' && s.front() <= 'z') s.front() = char(s.front() - 'a' + 'A');
  if (s.empty() || (s.back() != '.' && s.back() != '!' && s.back() != '?')) s += '.';
  return s;
}

std::string summarizeWgFailure(std::string_view tunnelName, std::string_view stderrText,
                               std::string_view stdoutText, std::string_view howItEnded) {
  const bool parseError = stderrText.find("Configuration parsing error") != std::string_view::npos;
  std::string line = firstRelevantLine(stderrText);
  if (line.empty()) line = firstRelevantLine(stdoutText);
  if (parseError) {
    return asSentence("WireGuard rejected the configuration: " +
                      (line.empty() ? std::string("wg could not parse it") : line));
  }
  const std::string prefix =
      "Failed to bring up WireGuard interface " + std::string(tunnelName) + ": ";
  return asSentence(prefix + (line.empty() ? std::string(howItEnded) : line));
}

}  // namespace vantelmoor::linuxhelper
