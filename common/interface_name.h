// Linux interface names as wg-quick and the kernel take them. The daemon
// checks its --interface-name with this once at start-up and the Linux helper
// checks every name it is given: such a name holds no "/" and no white space,
// so it can neither leave a directory it is joined to nor break a log line or
// a command line.
#pragma once

#include <string_view>

namespace vantelmoor::common {

// 1 to 15 bytes (IFNAMSIZ less the final zero) of A-Z a-z 0-9 _ = + . - and
// neither "." nor "..".
bool isValidInterfaceName(std::string_view name);

}  // namespace vantelmoor::common
