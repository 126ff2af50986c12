// The time as the DoH client reads it.
#pragma once

#include <chrono>
#include <functional>

namespace vantelmoor::dnsproxy {

// The engines, their connections and sessions, the upstream selector and
// the host names' cache read the time only through the Now their owner
// hands them: steady_clock's unless the owner gives another (tests give a
// clock they move by hand, so that time-outs, PINGs, backoffs and probes
// happen when the test says). Their timers still wait in real time; what
// has expired is decided against this clock. A Now shared by objects on
// several threads must be safe to call from any of them.
using Now = std::function<std::chrono::steady_clock::time_point()>;

inline Now steadyNow() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace vantelmoor::dnsproxy
