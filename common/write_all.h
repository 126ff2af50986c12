// Writing a whole buffer to a blocking descriptor.
#pragma once

#include <string_view>

namespace vantelmoor::common {

// Writes all of data to fd (a blocking descriptor), resuming after short
// writes and EINTR. Returns 0, or the errno value of the write that failed
// (what was written before it stays written).
int writeAll(int fd, std::string_view data);

}  // namespace vantelmoor::common
