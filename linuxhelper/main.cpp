// VantelmoorNetworkHost for Linux: brings the daemon's WireGuard tunnel up
// and down with wireguard-tools and reports on it.
#include <unistd.h>

#include <string_view>
#include <vector>

#include "common/write_all.h"
#include "host.h"
#include "process.h"

int main(int argc, char** argv) {
  using namespace vantelmoor::linuxhelper;
  closeInheritedDescriptorsOnExec();

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const HostResult result = runCommandLine(hostEnvironmentFromProcess(environ), args);
  vantelmoor::common::writeAll(STDOUT_FILENO, result.out);
  vantelmoor::common::writeAll(STDERR_FILENO, result.err);
  return result.exitCode;
}
