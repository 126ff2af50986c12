#include "config_scan.h"

#include <algorithm>
#include <array>

namespace vantelmoor::linuxhelper {

namespace {

constexpr std::array<std::string_view, 4> kHookKeys = {"PreUp", "PostUp", "PreDown", "PostDown"};

// Walks `text` line by line as wg-quick does and calls
// onLine(line, key, inInterface) for each: `line` with its line feed (if it
// has one), `key` its trimmed key, and `inInterface` whether the line is a
// key of an Interface section (false for the section headers themselves).
template <class OnLine>
void forEachLine(std::string_view text, OnLine onLine) {
  bool inInterface = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl == std::string_view::npos ? nl : nl + 1);
    text.remove_prefix(line.size());

    const std::string_view content = line.substr(0, line.find('#'));
    const std::string_view key = trimConfigSpace(content.substr(0, content.find('=')));
    if (key.starts_with("[")) inInterface = false;
    if (keyIs(key, "[Interface]")) {
      inInterface = true;
      onLine(line, key, false);
      continue;
    }
    onLine(line, key, inInterface);
  }
}

// The section a header key opens, as wg-quick names it.
std::string sectionOf(std::string_view header) {
  if (keyIs(header, "[Interface]")) return "Interface";
  if (keyIs(header, "[Peer]")) return "Peer";
  return "";
}

}  // namespace

ConfigFacts scanConfig(std::string_view text) {
  ConfigFacts facts;
  forEachLine(text, [&](std::string_view, std::string_view key, bool inInterface) {
    if (!inInterface) return;
    if (keyIs(key, "DNS")) facts.setsDns = true;
    for (const auto hook : kHookKeys) {
      if (keyIs(key, hook)) facts.hooks.emplace_back(hook);
    }
  });
  return facts;
}

bool keyIs(std::string_view key, std::string_view wanted) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  return key.size() == wanted.size() &&
         std::equal(key.begin(), key.end(), wanted.begin(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

bool isConfigSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimConfigSpace(std::string_view s) {
  while (!s.empty() && isConfigSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isConfigSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<ConfigEntry> configEntries(std::string_view text) {
  std::vector<ConfigEntry> entries;
  std::string section;
  int sectionNumber = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const std::string_view content = line.substr(0, line.find('#'));
    const auto eq = content.find('=');
    const std::string_view key = trimConfigSpace(content.substr(0, eq));
    if (key.starts_with("[")) {
      section = sectionOf(key);
      ++sectionNumber;
      continue;
    }
    if (eq == std::string_view::npos || key.empty()) continue;
    entries.push_back({sectionNumber, section, std::string(key),
                       std::string(trimConfigSpace(content.substr(eq + 1)))});
  }
  return entries;
}

}  // namespace vantelmoor::linuxhelper
