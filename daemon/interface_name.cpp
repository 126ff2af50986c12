#include "interface_name.h"

#include <cstdio>

#include "common/interface_name.h"

namespace vantelmoor::daemon {

namespace {

// The value in double quotes, printable ASCII as is (quote and backslash
// escaped), every other byte as \xHH.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> interfaceNameProblem(std::string_view name) {
  if (common::isValidInterfaceName(name)) return std::nullopt;
  return "invalid --interface-name " + quoted(name) +
         ": an interface name is 1 to 15 of A-Z a-z 0-9 _ = + . - and not \".\" or \"..\"";
}

}  // namespace vantelmoor::daemon
