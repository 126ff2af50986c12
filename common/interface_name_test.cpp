/*
 * Runs the name check over one table of names that must pass or fail, among them the dot names,
 * separators, white space and non-ASCII bytes.
 */
#include "interface_name.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vantelmoor::common {
namespace {

TEST(InterfaceName, AcceptsWhatLinuxAndWgQuickAccept) {
  struct Row {
    std::string_view name;
    bool valid;
  };
  // The two long names have 15 and 16 bytes, one on each side of the length limit.
  const Row rows[] = {
      {"vantelmoor", true},
      {"wg0", true},
      {"a", true},
      {"x_=+.-Z9", true},
      {"fifteen-chars-1", true},
      {"sixteen-chars-12", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../etc", false},
      {"a b", false},
      {"a:b", false},
      {"tab\tname", false},
      {"semi;colon", false},
      {"caf\xc3\xa9", false},
      {"-starts-dash", true},
      {"...", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(isValidInterfaceName(r.name), r.valid) << '"' << r.name << '"';
  }
}

}  // namespace
}  // namespace vantelmoor::common
