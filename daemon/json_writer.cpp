// Hand-written encoder. nlohmann::json (whose ordered_json would keep our
// member order) escapes neither "<", ">", "&" nor U+2028 and U+2029, and it
// either throws on invalid UTF-8 or replaces whole sequences instead of each byte;
// the answers' exact bytes are part of the control API, so the three shapes
// it writes are encoded here directly.
#include "json_writer.h"

#include <optional>

#include "common/utf8.h"

namespace vantelmoor::daemon {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t n = common::decodeUtf8(s, i, cp);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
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
