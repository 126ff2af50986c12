/*
 * Converts the system clock's reading to an integer.
 */
#include "status.h"

#include <chrono>

namespace vantelmoor::daemon {

std::int64_t nowMillis() {
  using namespace std::chrono;
  // Truncates, so 1999 microseconds give 1; clock adjustments can move results backwards.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vantelmoor::daemon
