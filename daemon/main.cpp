// vantelmoor-daemon: the local control plane for the one WireGuard tunnel.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "handler.h"
#include "http_server.h"
#include "logger.h"
#include "service.h"

namespace {

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantelmoor::daemon;

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  commandLineResult parsed = parseCommandLine(args);
  if (parsed.kind != commandLineResult::Kind::kRun) {
    writeStderr(parsed.output);
    return parsed.exitCode;
  }
  const daemonSettings& settings = parsed.settings;
  if (settings.token.empty()) logFatal("missing --token");
  if (settings.stateDir.empty()) logFatal("missing --state-dir");

  // Restores the stored config and adopts the runtime's state before any
  // request can be served.
  auto service = wireGuardService::newWireGuardService(settings.stateDir, settings.interfaceName);
  auto handler = newDaemonHandler(*service, settings.token);

  serverOptions options;
  options.port = settings.port;
  daemonServer server(*handler, options);
  logLine("vantelmoor-daemon listening on " + listenAddress(settings.port));
  server.watchSignals();
  if (auto err = server.listen()) logFatal(*err);

  switch (server.run()) {
    case daemonServer::outcome::kFailed:
      logFatal(server.error());
    case daemonServer::outcome::kDeadlineExceeded:
      // Service calls are still running on pool threads; do not wait for
      // them nor tear down what they use.
      std::_Exit(0);
    case daemonServer::outcome::kShutdown:
      break;
  }
  server.quiesce();
  return 0;
}
