// Hand-written encoder. nlohmann::json (whose ordered_json would keep our
// member order) escapes neither "<", ">", "&" nor U+2028 and U+2029, and it
// either throws on invalid UTF-8 or replaces whole sequences instead of each byte;
// the answers' exact bytes are part of the control API, so the three shapes
// it writes are encoded here directly, their strings by common/text_escape.h.
#include "json_writer.h"

#include <optional>

#include "common/text_escape.h"

namespace vantelmoor::daemon {
namespace {

void appendOptional(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    appendJSONString(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  common::appendEscaped(out, s, common::kJsonAnswerStyle);
  out += '"';
}

std::string encodeJSON(const WireGuardStatus& s) {
  std::string out;
  out.reserve(256);
  out += "{\"state\":";
  appendJSONString(out, s.state);
  out += ",\"configLoaded\":";
  out += s.configLoaded ? "true" : "false";
  out += ",\"configName\":";
  appendOptional(out, s.configName);
  out += ",\"interfaceName\":";
  appendJSONString(out, s.interfaceName);
  out += ",\"runtime\":";
  appendJSONString(out, s.runtime);
  out += ",\"runtimeAvailable\":";
  out += s.runtimeAvailable ? "true" : "false";
  out += ",\"endpoint\":";
  appendOptional(out, s.endpoint);
  out += ",\"latestHandshakeAt\":";
  appendOptional(out, s.latestHandshakeAt);
  out += ",\"lastError\":";
  appendOptional(out, s.lastError);
  out += ",\"measuredAt\":";
  out += std::to_string(s.measuredAt);
  out += "}\n";
  return out;
}

std::string encodeJSON(const WireGuardStatus& s, const RecordExtras& extras) {
  std::string out = encodeJSON(s);
  if (!extras.dns) return out;
  out.resize(out.size() - 2);  // the closing "}\n"
  out += ",\"dns\":";
  if (s.dns && s.state == kStateConnected) {
    out += "{\"method\":";
    appendJSONString(out, s.dns->method);
    out += ",\"routing\":";
    appendJSONString(out, s.dns->routing);
    out += ",\"domains\":[";
    for (std::size_t i = 0; i < s.dns->domains.size(); ++i) {
      if (i != 0) out += ',';
      appendJSONString(out, s.dns->domains[i]);
    }
    out += "]}";
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

RecordExtras extrasFromQuery(std::string_view query) {
  RecordExtras extras;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (!pair.starts_with("include=")) continue;
    pair.remove_prefix(8);
    while (!pair.empty()) {
      const auto comma = pair.find(',');
      if (pair.substr(0, comma) == "dns") extras.dns = true;
      pair = comma == std::string_view::npos ? std::string_view{} : pair.substr(comma + 1);
    }
  }
  return extras;
}

std::string encodeJSON(const OkObject&) { return "{\"ok\":true}\n"; }

std::string encodeJSON(const ErrorObject& e) {
  std::string out = "{\"error\":";
  appendJSONString(out, e.error);
  out += "}\n";
  return out;
}

}  // namespace vantelmoor::daemon
