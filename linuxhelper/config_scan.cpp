#include "config_scan.h"

#include <algorithm>
#include <array>

namespace vantelmoor::linuxhelper {

namespace {

// wg-quick trims with bash's [[:space:]] in the C locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

constexpr std::array<std::string_view, 4> kHookKeys = {"PreUp", "PostUp", "PreDown", "PostDown"};

}  // namespace

configFacts scanConfig(std::string_view text) {
  configFacts facts;
  bool inInterface = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    line = line.substr(0, line.find('#'));
    const std::string_view key = trim(line.substr(0, line.find('=')));
    if (key.starts_with("[")) inInterface = false;
    if (equalsIgnoringCase(key, "[Interface]")) {
      inInterface = true;
      continue;
    }
    if (!inInterface) continue;
    if (equalsIgnoringCase(key, "DNS")) facts.setsDns = true;
    for (const auto hook : kHookKeys) {
      if (equalsIgnoringCase(key, hook)) facts.hooks.emplace_back(hook);
    }
  }
  return facts;
}

}  // namespace vantelmoor::linuxhelper
