/*
 * Turns the text of a `wg` dump into the JSON status in steps: parseWgDump checks the shape and
 * reads the first peer, connectedStatus joins that reading with what its caller knows, and toJson
 * prints the result. setDnsReport can add the DNS members before the printing. A malformed dump or
 * a time out of range comes back as an empty optional.
 */
#include "control_status.h"

#include <chrono>
#include <ctime>
#include <vector>

namespace vantelmoor::linuxhelper {

namespace {

// Keeps empty parts, so field positions stay fixed: "a\t\tb" cut at tabs gives three parts, and an
// empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

// The fields are views into the dump's own memory, which must outlive them.
std::vector<std::vector<std::string_view>> wgDumpFields(std::string_view dump) {
  while (!dump.empty() && (dump.back() == '\n' || dump.back() == '\r')) dump.remove_suffix(1);
  std::vector<std::vector<std::string_view>> lines;
  // Here split would return one line with one empty field instead of no lines.
  if (dump.empty()) return lines;
  for (const auto line : split(dump, '\n')) lines.push_back(split(line, '\t'));
  return lines;
}

void setDnsReport(ControlStatus& status, std::string_view method, std::string_view routing,
                  const std::vector<std::string>& splitDomains) {
  status.dns = std::string(method);
  status.dnsRouting = std::string(routing);
  // Any other routing leaves dnsDomains as it was. A split without domains stores an empty string,
  // which toJson still writes.
  if (routing != "split") return;
  std::string domains;
  for (const auto& d : splitDomains) domains += (domains.empty() ? "" : ",") + d;
  status.dnsDomains = std::move(domains);
}

std::string toJson(const ControlStatus& status) {
  std::vector<std::pair<std::string, std::string>> extra;
  if (status.dns) extra.emplace_back("dns", *status.dns);
  if (status.dnsRouting) extra.emplace_back("dnsRouting", *status.dnsRouting);
  if (status.dnsDomains) extra.emplace_back("dnsDomains", *status.dnsDomains);
  return common::helperStatusJson(status, extra);
}

std::optional<InterfaceReading> parseWgDump(std::string_view dump) {
  const auto lines = wgDumpFields(dump);
  if (lines.empty() || lines[0].size() != 4) return std::nullopt;

  InterfaceReading reading;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto& fields = lines[i];
    // Later peers are not reported but still checked, so a malformed one rejects the whole dump.
    if (fields.size() != 8) return std::nullopt;
    std::int64_t handshake = 0;
    // The parse accepts a minus sign, so "-5" is caught only by the range check.
    if (!parseWholeNumber(fields[4], handshake) || handshake < 0) return std::nullopt;
    if (i == 1) {  // the first peer is the tunnel's peer
      if (fields[2] != "(none)" && !fields[2].empty()) reading.endpoint = std::string(fields[2]);
      reading.latestHandshakeSeconds = handshake;
    }
  }
  return reading;
}

std::optional<std::string> formatRfc3339Utc(std::int64_t secondsSinceEpoch) {
  const auto t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm tm{};
  // gmtime_r returns null when the year does not fit tm_year, which counts from 1900 (126 is
  // 2026).
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return std::nullopt;
  }
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

ControlStatus connectedStatus(const InterfaceReading& reading, bool configLoaded,
                              std::string_view tunnelName, std::int64_t measuredAtMillis) {
  ControlStatus s;
  s.configLoaded = configLoaded;
  if (configLoaded) s.configName = std::string(tunnelName);
  s.endpoint = reading.endpoint;
  // Without this test, 0 would be printed as a handshake in 1970.
  if (reading.latestHandshakeSeconds != 0) {
    s.latestHandshakeAt = formatRfc3339Utc(reading.latestHandshakeSeconds);
  }
  s.measuredAt = measuredAtMillis;
  s.state = std::string(kStateConnected);
  return s;
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vantelmoor::linuxhelper
