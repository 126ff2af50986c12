// Escaping text for the places it is shown or quoted: JSON answers, quoted
// command-line values in error lines, and a terminal. One function does all
// of them; a style says which characters it escapes and how it writes them.
//
// Hand-written: no packaged encoder lets us choose the set of escaped
// characters (nlohmann::json escapes only what JSON must), and these texts'
// exact bytes are part of what the programs promise.
#pragma once

#include <string>
#include <string_view>

namespace vantelmoor::common {

// Characters a reader cannot see, or that change how the text around them
// is shown: the C0 and C1 control characters and DEL; bidirectional
// controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069);
// zero-width and other invisible format characters (U+00AD, U+200B to
// U+200D, U+2060 to U+2064, U+206A to U+206F, U+FEFF, U+FFF9 to U+FFFB,
// the tag characters U+E0000 to U+E007F, ...); line and paragraph
// separators (U+2028, U+2029); spaces other than U+0020; invisible fillers
// (U+115F, U+1160, U+3164, U+FFA0); private-use characters.
bool isHiddenOrControl(char32_t cp);

struct EscapeStyle {
  // Which valid characters are escaped (besides `"` and `\` when quoted).
  bool (*escaped)(char32_t cp);
  // `"` and `\` are written with a backslash before them.
  bool quoted;
  // The control characters written in short form (`\n` ...), any of
  // "\a\b\t\n\v\f\r"; the others as numeric escapes.
  std::string_view shortForms;
  // JSON: numeric escapes as \u00XX ... \uXXXX (a surrogate pair above
  // U+FFFF), a byte that is not valid UTF-8 as \ufffd. Otherwise: \xXX for
  // C0 and DEL, \uXXXX up to U+FFFF, \UXXXXXXXX above, \xXX for a byte that
  // is not valid UTF-8.
  bool json;
};

// The daemon's JSON answers: what JSON needs (C0 controls, `"`, `\`), "<",
// ">" and "&" (the text may end up in a web page) and U+2028 and U+2029
// (they end a line in JavaScript).
extern const EscapeStyle kJsonAnswerStyle;
// A JSON string a person reads on a terminal: JSON, with every character
// isHiddenOrControl names escaped.
extern const EscapeStyle kTerminalJsonStyle;
// A command-line value in double quotes in an error line: short forms for
// \a \b \f \n \r \t \v, isHiddenOrControl's characters escaped.
extern const EscapeStyle kQuotedArgumentStyle;
// Plain text on a terminal (no quotes around it, so `"` and `\` stay):
// isHiddenOrControl's characters escaped, line feeds and tabs included.
extern const EscapeStyle kTerminalTextStyle;

// Appends text to out with the style's escapes (no quotes around it).
void appendEscaped(std::string& out, std::string_view text, const EscapeStyle& style);

// text with the style's escapes.
std::string escaped(std::string_view text, const EscapeStyle& style);

}  // namespace vantelmoor::common
