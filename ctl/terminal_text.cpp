#include "terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace vantelmoor::ctl {
namespace {

void appendEscape(std::string& out, const char* format, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

// The length of the valid UTF-8 sequence at text[i] and its code point, or
// 0 when the bytes there are no valid sequence (overlong forms, surrogates
// and values above U+10FFFF included).
std::size_t utf8Sequence(std::string_view text, std::size_t i, std::uint32_t& codePoint) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0u) != 0x80u) return 0;
    codePoint = (codePoint << 6) | (byte(k) & 0x3Fu);
  }
  if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      appendEscape(out, "\\x%02x", c);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      std::uint32_t cp = 0;
      const std::size_t n = utf8Sequence(text, i, cp);
      if (n == 0) {
        appendEscape(out, "\\x%02x", c);
        ++i;
      } else if (cp <= 0x9F) {
        appendEscape(out, "\\u%04x", cp);
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
    }
  }
  return out;
}

std::string terminalJson(const nlohmann::json& value) {
  // nlohmann's encoder escapes C0 controls and replaces invalid UTF-8;
  // DEL and the C1 range (two bytes, C2 80 to C2 9F) can only occur inside
  // strings, where their \u escapes denote the same characters.
  const std::string encoded = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && i + 1 < encoded.size() &&
               static_cast<unsigned char>(encoded[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(encoded[i + 1]) <= 0x9F) {
      appendEscape(out, "\\u%04x", static_cast<unsigned char>(encoded[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace vantelmoor::ctl
