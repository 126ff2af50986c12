// Hand-written flag parser. No packaged parser follows the rules our command
// line promises (one or two dashes, "=value" or the next argument even when
// it starts with "-", stop at the first non-flag, the exact error lines and
// the usage layout, integers with base prefixes and "_" separators), so the
// few rules are implemented here directly.
#include "cli.h"

#include <array>
#include <cstdint>
#include <optional>

#include "common/text_escape.h"
#include "common/version.h"

namespace vantelmoor::daemon {
namespace {

constexpr std::string_view kProgram = "vantelmoor-daemon";

// Only kBool changes how arguments are read: such a flag never takes the next argument. kInt and
// kString differ just in the usage text; parseCommandLine picks the integer parser by the name
// "port", not by the kind.
enum class FlagKind { kInt, kString, kBool };

struct FlagSpec {
  std::string_view name;
  FlagKind kind;
  // Display only: parsing starts from the initialisers in DaemonSettings, so a changed default
  // must be changed in both places.
  std::string_view defaultText;  // as shown in the usage ("" is the zero value)
  std::string_view usage;
};

// Sorted by name, the order in which the usage lists them.
constexpr std::array<FlagSpec, 7> kFlags{{
    {"auto-connect", FlagKind::kBool, "",
     "connect at start when the last request was a connect, and retry until connected"},
    {"control-socket", FlagKind::kString, "",
     "Unix socket to serve the control API on as well (e.g. /run/vantelmoor/control.sock)"},
    {"interface-name", FlagKind::kString, "vantelmoor", "WireGuard interface name"},
    {"port", FlagKind::kInt, "49172", "HTTP listen port"},
    {"state-dir", FlagKind::kString, "", "directory used to persist daemon state"},
    {"token", FlagKind::kString, "", "shared secret for local control plane"},
    {"token-file", FlagKind::kString, "",
     "file holding the shared secret (owner root or the daemon's user, no access for others)"},
}};

// Exact, case-sensitive match; the result points into kFlags and stays valid for the whole run.
// parseCommandLine looks for help, h and version only after a null, so a table entry with one of
// those names would take precedence.
const FlagSpec* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A double-quoted rendering of a command-line value for error lines.
std::string quote(std::string_view s) {
  return "\"" + common::escaped(s, common::kQuotedArgumentStyle) + "\"";
}

// Setting bit 0x20 turns 'A' into 'a' but also alters some other characters, so the result is fit
// only for comparison with letters; no non-letter lands in 'a' to 'z'.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must separate digits (a base prefix counts as a digit).
bool underscoresOK(std::string_view s) {
  // Class of the previous character: '^' none yet, '0' a digit or base prefix, '_' an underscore,
  // '!' anything else. An underscore needs '0' before it and a digit after it, so "1_000" and
  // "0x_1F" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class IntError { kNone, kSyntax, kRange };

// Unsigned magnitude with the base taken from the prefix: 0x hex, 0o or a
// bare leading 0 octal, 0b binary, else decimal; "_" allowed between digits.
IntError parseMagnitude(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return IntError::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // The size test demands something after the prefix: a bare "0x" falls through to the octal
    // branch, where 'x' is no digit, and ends as a syntax error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" comes here too: nothing is left to loop over and n stays 0. "010" gives 8, and
      // "08" is a syntax error because 8 is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return IntError::kSyntax;
    }
    if (d >= base) return IntError::kSyntax;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In decimal, n =
    // 1844674407370955161 accepts a final 5, which gives exactly UINT64_MAX, and refuses a 6.
    if (n > (UINT64_MAX - d) / base) return IntError::kRange;
    n = n * base + d;
  }
  // The loop only skipped the underscores; their positions are judged on the whole text because
  // the removed prefix may stand before one.
  if (underscores && !underscoresOK(whole)) return IntError::kSyntax;
  out = n;
  return IntError::kNone;
}

IntError parseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return IntError::kSyntax;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (IntError err = parseMagnitude(s, magnitude); err != IntError::kNone) return err;
  // 2^63 is one more than the largest int64 but exactly the magnitude of the smallest, hence >=
  // for positive and > for negative numbers.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && magnitude >= kLimit) return IntError::kRange;
  if (negative && magnitude > kLimit) return IntError::kRange;
  // Negating while still unsigned avoids signed overflow: for magnitude 2^63, 0 - magnitude is
  // 2^63 again, and the cast makes it INT64_MIN.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return IntError::kNone;
}

// The boolean spellings a flag's "=value" may use.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// Starts from a fresh result, so settings read from earlier flags are dropped.
CommandLineResult failure(const std::string& line) {
  CommandLineResult r;
  r.kind = CommandLineResult::Kind::kError;
  r.output = line + "\n" + usageText();
  r.exitCode = 2;
  return r;
}

}  // namespace

// Names outside kFlags, help and version among them, count as taking a value.
bool flagTakesValue(std::string_view name) {
  const FlagSpec* flag = findFlag(name);
  return flag == nullptr || flag->kind != FlagKind::kBool;
}

std::string usageText() {
  std::string out = "Usage of ";
  out.append(kProgram).append(":\n");
  for (const auto& f : kFlags) {
    out.append("  -").append(f.name);
    if (f.kind != FlagKind::kBool) out.append(f.kind == FlagKind::kInt ? " int" : " string");
    out.append("\n    \t").append(f.usage);
    if (!f.defaultText.empty()) {
      out.append(" (default ");
      out.append(f.kind == FlagKind::kString ? quote(f.defaultText) : std::string(f.defaultText));
      out.append(")");
    }
    out.append("\n");
  }
  return out;
}

CommandLineResult parseCommandLine(std::span<const std::string_view> args) {
  CommandLineResult result;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // A lone "-" is an ordinary argument, not a flag, and ends parsing as well.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends parsing
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags and is consumed
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    ++i;
    std::optional<std::string_view> value;
    // Only the first '=' splits, so "-token=a=b" gives the value "a=b". "-token=" gives an empty
    // value that is still present, so the next argument is not consumed.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagSpec* flag = findFlag(name);
    if (flag == nullptr) {
      // Acts as soon as it is reached: an error in an earlier flag wins, and later arguments are
      // not looked at.
      if (name == "help" || name == "h") {
        result.kind = CommandLineResult::Kind::kHelp;
        result.output = usageText();
        result.exitCode = 0;
        return result;
      }
      if (name == "version") {
        result.kind = CommandLineResult::Kind::kVersion;
        result.output = std::string(kProgram) + " " + common::kVersion + "\n";
        result.exitCode = 0;
        return result;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (flag->kind == FlagKind::kBool) {
      // "-auto-connect false" therefore switches it on, and "false" then ends parsing as the first
      // non-flag; switching it off needs "-auto-connect=false".
      const std::optional<bool> on = value ? parseBool(*value) : std::optional<bool>(true);
      if (!on) {
        return failure("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                       ": parse error");
      }
      // Relies on auto-connect being the only kBool entry; a second one needs a test of the name
      // here.
      result.settings.autoConnect = *on;
      continue;
    }
    if (!value && i < args.size()) value = args[i++];  // taken even if it starts with "-"
    if (!value) return failure("flag needs an argument: -" + std::string(name));
    if (flag->name == "port") {
      switch (parseInt64(*value, result.settings.port)) {
        case IntError::kNone:
          break;
        case IntError::kSyntax:
          return failure("invalid value " + quote(*value) + " for flag -port: parse error");
        case IntError::kRange:
          return failure("invalid value " + quote(*value) + " for flag -port: value out of range");
      }
    } else if (flag->name == "token") {
      result.settings.token = *value;
    } else if (flag->name == "token-file") {
      result.settings.tokenFile = *value;
    } else if (flag->name == "state-dir") {
      result.settings.stateDir = *value;
    } else if (flag->name == "control-socket") {
      result.settings.controlSocket = *value;
    } else {
      // Reached by elimination for interface-name. A new value flag in kFlags needs its own branch
      // above, or its value would overwrite the interface name. For a repeated flag the last value
      // stays.
      result.settings.interfaceName = *value;
    }
  }
  return result;
}

}  // namespace vantelmoor::daemon
