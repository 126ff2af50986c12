#include "status_text.h"

#include <cstdio>
#include <ctime>

#include "terminal_text.h"

namespace vantelmoor::ctl {
namespace {

std::string textOr(const nlohmann::json& record, const char* key, const char* absent = "-") {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return absent;
  return terminalSafe(it->get<std::string>());
}

std::string handshakeOf(const nlohmann::json& record, std::int64_t nowSeconds) {
  auto it = record.find("latestHandshakeAt");
  if (it == record.end() || !it->is_string()) return "-";
  return terminalSafe(handshakeAge(it->get<std::string>(), nowSeconds));
}

// The daemon's DNS report (asked for with ?include=dns): "split: corp.test
// (systemd-resolved)", "full (resolv.conf)".
std::string dnsOf(const nlohmann::json& report) {
  const std::string routing = textOr(report, "routing");
  std::string out = routing == "split" ? "split:" : routing;
  if (routing == "split") {
    const auto domains = report.find("domains");
    if (domains != report.end() && domains->is_array()) {
      std::string list;
      for (const auto& d : *domains) {
        if (d.is_string()) list += (list.empty() ? " " : ", ") + terminalSafe(d.get<std::string>());
      }
      out += list;
    }
  }
  return out + " (" + textOr(report, "method") + ")";
}

}  // namespace

std::string handshakeAge(const std::string& text, std::int64_t nowSeconds) {
  std::tm tm{};
  int consumed = 0;
  // %n counts the characters read; requiring 19 rejects short fields such as "2026-1-6T4:3:6",
  // which %2d alone would accept.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return text;
  }
  std::size_t i = 19;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  // Exactly one character, the Z, may be left: "2026-12-16T14:43:16.25Z" has it at index 22 of 23.
  // A time with an offset such as +01:00 comes back unchanged.
  if (i + 1 != text.size() || (text[i] != 'Z' && text[i] != 'z')) return text;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::int64_t at = timegm(&tm);
  std::int64_t age = nowSeconds - at;
  if (age < 0) age = 0;  // clocks a little apart
  // Each unit runs until two of the next are full, and division rounds down: 119 gives "119 s
  // ago", 120 "2 min ago", 7199 "119 min ago", 7200 "2 h ago".
  if (age < 120) return std::to_string(age) + " s ago";
  if (age < 2 * 3600) return std::to_string(age / 60) + " min ago";
  if (age < 2 * 86400) return std::to_string(age / 3600) + " h ago";
  return std::to_string(age / 86400) + " d ago";
}

std::string statusBlock(const nlohmann::json& record, std::int64_t nowSeconds) {
  std::string out;
  auto row = [&out](const char* label, const std::string& value) {
    std::string l = std::string(label) + ":";
    l.resize(12, ' ');
    out += l + value + "\n";
  };
  row("state", textOr(record, "state"));
  row("config", textOr(record, "configName"));
  row("interface", textOr(record, "interfaceName"));
  row("endpoint", textOr(record, "endpoint"));
  row("handshake", handshakeOf(record, nowSeconds));
  if (const auto dns = record.find("dns"); dns != record.end() && dns->is_object()) {
    row("dns", dnsOf(*dns));
  }
  row("last error", textOr(record, "lastError"));
  // Only while a hole is open (and the daemon was asked for it).
  if (const auto p = record.find("portal");
      p != record.end() && p->is_object() && p->value("open", false)) {
    row("portal", portalText(*p, nowSeconds));
  }
  return out;
}

std::string portalText(const nlohmann::json& portal, std::int64_t nowSeconds) {
  if (!portal.value("open", false)) return "closed";
  const auto closesAt = portal.value("closesAt", std::int64_t{0}) / 1000;
  const auto left = std::max<std::int64_t>(0, closesAt - nowSeconds);
  const std::time_t at = static_cast<std::time_t>(closesAt);
  std::tm local{};
  localtime_r(&at, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string dns;
  if (const auto d = portal.find("dnsServers"); d != portal.end() && d->is_array()) {
    for (const auto& s : *d) {
      if (s.is_string()) dns += (dns.empty() ? "" : ", ") + s.get<std::string>();
    }
  }
  return terminalSafe("open until " + std::string(clock) + " (" + std::to_string(left / 60) +
                      " min " + std::to_string(left % 60) +
                      " s left; TCP 80 and 443 to any address, DNS to " +
                      (dns.empty() ? std::string("no server") : dns) + "), requested by " +
                      portal.value("requestedBy", std::string("?")));
}

std::string statusLine(const nlohmann::json& record, std::int64_t nowSeconds) {
  const std::time_t now = static_cast<std::time_t>(nowSeconds);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string state = textOr(record, "state");
  if (state.size() < 13) state.resize(13, ' ');
  std::string out = std::string(clock) + "  " + state + "  config " + textOr(record, "configName") +
                    "  endpoint " + textOr(record, "endpoint") + "  handshake " +
                    handshakeOf(record, nowSeconds);
  // The empty fallback leaves this part out both for an absent lastError and for an empty one.
  if (auto e = textOr(record, "lastError", ""); !e.empty()) out += "  error: " + e;
  return out + "\n";
}

std::optional<std::string> configListText(const nlohmann::json& answer) {
  if (!answer.is_object() || !answer.contains("configs") || !answer["configs"].is_array()) {
    return std::nullopt;
  }
  std::string out;
  for (const auto& entry : answer["configs"]) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
      return std::nullopt;
    }
    out += entry.value("active", false) ? "* " : "  ";
    out += terminalSafe(entry["name"].get<std::string>()) + "\n";
  }
  return out;
}

}  // namespace vantelmoor::ctl
