// VantelmoorNetworkHost for Linux: brings the daemon's WireGuard tunnel up
// and down with wireguard-tools and reports on it.
#include <unistd.h>

#include <string_view>
#include <vector>

#include "host.h"
#include "process.h"

int main(int argc, char** argv) {
  using namespace vantelmoor::linuxhelper;
  runTrampolineIfAsked(argc, argv);
  closeInheritedDescriptorsOnExec();

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const hostResult result = runCommandLine(hostEnvironmentFromProcess(environ), args);
  auto writeAll = [](int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  writeAll(STDOUT_FILENO, result.out);
  writeAll(STDERR_FILENO, result.err);
  return result.exitCode;
}
