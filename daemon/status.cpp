#include "status.h"

#include <chrono>

namespace vantelmoor::daemon {

bool isWireGuardState(std::string_view word) {
  return word == kStateDisconnected || word == kStateConnecting || word == kStateConnected ||
         word == kStateDisconnecting || word == kStateError;
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vantelmoor::daemon
