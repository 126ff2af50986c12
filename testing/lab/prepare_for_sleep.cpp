// lab-prepare-for-sleep: what logind sends on the system bus around a
// suspend, for the desktop lab. It takes logind's bus name (the caller
// stops systemd-logind first: listeners match the signal's sender, so a
// signal from any other name would not reach them), emits PrepareForSleep
// with true, waits the given time asleep, emits it with false and exits.
// No tool of Debian 12 owns a bus name while it emits a signal, hence this
// one.
//
// Usage: lab-prepare-for-sleep [MILLISECONDS]   (asleep for, default 500)
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

int failed(const char* what, int error) {
  std::fprintf(stderr, "lab-prepare-for-sleep: %s: %s\n", what, std::strerror(-error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long asleepMs = 500;
  if (argc > 2 || (argc == 2 && (asleepMs = std::strtol(argv[1], nullptr, 10)) < 0)) {
    std::fprintf(stderr, "usage: lab-prepare-for-sleep [MILLISECONDS]\n");
    return 2;
  }
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_system(&raw); r < 0) return failed("cannot open the system bus", r);
  const Bus bus(raw);
  if (const int r = sd_bus_request_name(bus.get(), kLogindName, 0); r < 0) {
    return failed("cannot take org.freedesktop.login1 (is systemd-logind still running?)", r);
  }
  for (const int sleeping : {1, 0}) {
    if (const int r = sd_bus_emit_signal(bus.get(), kLogindPath, kManagerInterface,
                                         "PrepareForSleep", "b", sleeping);
        r < 0) {
      return failed("cannot emit PrepareForSleep", r);
    }
    if (const int r = sd_bus_flush(bus.get()); r < 0) return failed("cannot flush the bus", r);
    if (sleeping != 0) std::this_thread::sleep_for(std::chrono::milliseconds(asleepMs));
  }
  sd_bus_release_name(bus.get(), kLogindName);
  return 0;
}
