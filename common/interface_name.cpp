/*
 * Accepts an interface name by its length and a byte-wise list of allowed characters, with the two
 * special dot names refused separately.
 */
#include "interface_name.h"

#include <algorithm>
#include <cstddef>

namespace vantelmoor::common {

namespace {

constexpr std::size_t kMaxInterfaceName = 15;  // IFNAMSIZ less the final zero

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '=' || c == '+' || c == '.' || c == '-';
}

}  // namespace

bool isValidInterfaceName(std::string_view name) {
  // "." and ".." would pass the byte test, so they are refused here.
  if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), isNameByte);
}

}  // namespace vantelmoor::common
