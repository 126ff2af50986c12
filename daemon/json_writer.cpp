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

std::string encodeJSON(const OkObject&) { return "{\"ok\":true}\n"; }

std::string encodeJSON(const ErrorObject& e) {
  std::string out = "{\"error\":";
  appendJSONString(out, e.error);
  out += "}\n";
  return out;
}

}  // namespace vantelmoor::daemon
