// The tunnel's interface name, checked once at start-up: it names the
// WireGuard interface and, through the stored configuration's file name,
// a path inside the state directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantelmoor::daemon {

// The fatal start-up message for an invalid name (the value quoted, with
// control and non-ASCII bytes escaped), or none for a valid one.
std::optional<std::string> interfaceNameProblem(std::string_view name);

}  // namespace vantelmoor::daemon
