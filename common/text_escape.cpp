#include "text_escape.h"

#include <algorithm>
#include <array>

#include "utf8.h"

namespace vantelmoor::common {
namespace {

struct Range {
  char32_t first, last;
};

// Sorted, not overlapping.
constexpr std::array<Range, 29> kHidden{{
    {0x0000, 0x001F},     // C0
    {0x007F, 0x00A0},     // DEL, C1, no-break space
    {0x00AD, 0x00AD},     // soft hyphen
    {0x0600, 0x0605},     // Arabic number signs
    {0x061C, 0x061C},     // Arabic letter mark
    {0x06DD, 0x06DD},     // Arabic end of ayah
    {0x070F, 0x070F},     // Syriac abbreviation mark
    {0x0890, 0x0891},     // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},     // Arabic disputed end of ayah
    {0x115F, 0x1160},     // Hangul fillers
    {0x1680, 0x1680},     // Ogham space mark
    {0x180E, 0x180E},     // Mongolian vowel separator
    {0x2000, 0x200F},     // spaces, zero-width characters, LRM, RLM
    {0x2028, 0x202F},     // separators, bidirectional embeddings, narrow space
    {0x205F, 0x206F},     // math space, word joiner, invisible operators, isolates
    {0x3000, 0x3000},     // ideographic space
    {0x3164, 0x3164},     // Hangul filler
    {0xD800, 0xDFFF},     // surrogates (never valid UTF-8)
    {0xE000, 0xF8FF},     // private use
    {0xFEFF, 0xFEFF},     // zero-width no-break space, byte order mark
    {0xFFA0, 0xFFA0},     // halfwidth Hangul filler
    {0xFFF9, 0xFFFB},     // interlinear annotation
    {0x110BD, 0x110BD},   // Kaithi number sign
    {0x110CD, 0x110CD},   // Kaithi number sign above
    {0x13430, 0x1343F},   // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},   // shorthand format controls
    {0x1D173, 0x1D17A},   // musical symbol format controls
    {0xE0000, 0xE007F},   // tags
    {0xF0000, 0x10FFFF},  // supplementary private use
}};

bool jsonAnswerEscapes(char32_t cp) {
  return cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, const char* prefix, char32_t value, int digits) {
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += kHex[(value >> (4 * d)) & 0xF];
}

char shortForm(char32_t cp) {
  switch (cp) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\v':
      return 'v';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

void appendEscapeOf(std::string& out, char32_t cp, const EscapeStyle& style) {
  if (const char letter = shortForm(cp);
      letter != 0 && style.shortForms.find(static_cast<char>(cp)) != std::string_view::npos) {
    out += '\\';
    out += letter;
  } else if (style.json) {
    if (cp < 0x10000) {
      appendHex(out, "\\u", cp, 4);
    } else {
      const char32_t v = cp - 0x10000;
      appendHex(out, "\\u", 0xD800 + (v >> 10), 4);
      appendHex(out, "\\u", 0xDC00 + (v & 0x3FF), 4);
    }
  } else if (cp < 0x20 || cp == 0x7F) {
    appendHex(out, "\\x", cp, 2);
  } else if (cp < 0x10000) {
    appendHex(out, "\\u", cp, 4);
  } else {
    appendHex(out, "\\U", cp, 8);
  }
}

}  // namespace

bool isHiddenOrControl(char32_t cp) {
  const auto after = std::upper_bound(kHidden.begin(), kHidden.end(), cp,
                                      [](char32_t c, const Range& r) { return c < r.first; });
  return after != kHidden.begin() && cp <= std::prev(after)->last;
}

const EscapeStyle kJsonAnswerStyle{jsonAnswerEscapes, true, "\b\t\n\f\r", true};
const EscapeStyle kTerminalJsonStyle{isHiddenOrControl, true, "\b\t\n\f\r", true};
const EscapeStyle kQuotedArgumentStyle{isHiddenOrControl, true, "\a\b\t\n\v\f\r", false};
const EscapeStyle kTerminalTextStyle{isHiddenOrControl, false, "", false};

void appendEscaped(std::string& out, std::string_view text, const EscapeStyle& style) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t n = 1;
    if (c >= 0x80) {
      n = decodeUtf8(text, i, cp);
      if (n == 0) {  // a byte that is not part of valid UTF-8
        if (style.json) {
          out += "\\ufffd";
        } else {
          appendHex(out, "\\x", c, 2);
        }
        ++i;
        continue;
      }
    }
    if (style.quoted && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (style.escaped(cp)) {
      appendEscapeOf(out, cp, style);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
}

std::string escaped(std::string_view text, const EscapeStyle& style) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, style);
  return out;
}

}  // namespace vantelmoor::common
