// vantelmoor-daemon: the local control plane for the one WireGuard tunnel.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "control_api.h"
#include "http_server.h"
#include "logger.h"
#include "tunnel_service.h"
#include "write_all.h"

namespace {

void writeStderr(std::string_view text) { vantelmoor::common::writeAll(STDERR_FILENO, text); }

// Overwrites, in place, the value of every token flag in argv with 'x'.
// /proc/PID/cmdline is readable by every local user and the kernel serves it
// straight from this memory, so the secret would otherwise be on show for
// the life of the process. Only the argument strings change; the parsed
// settings hold their own copy of the token. Walks the arguments the way the
// parser did, so it runs only after a successful parse: flags with one or
// two dashes, "=value" or the next argument, stop at the first non-flag or
// "--"; every flag the daemon accepts takes a value.
void hideTokenArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return;
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == dashes) return;  // "--"
    const std::string_view name = arg.substr(dashes);
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      if (name.substr(0, eq) == "token") {
        std::memset(argv[i] + dashes + eq + 1, 'x', name.size() - eq - 1);
      }
      continue;
    }
    if (i + 1 >= argc) return;
    ++i;  // the flag's value
    if (name == "token") std::memset(argv[i], 'x', std::strlen(argv[i]));
  }
}

// Every connection, kept-alive idle ones included, holds a descriptor, and
// the usual soft limit of 1024 is far below what the hard limit allows; a
// daemon at its limit cannot accept nor run the helper. Raises the soft
// limit to the hard one. A failure leaves the limit as it was: the server
// backs off on EMFILE and goes on once connections close.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantelmoor::daemon;

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLineResult parsed = parseCommandLine(args);
  if (parsed.kind != CommandLineResult::Kind::kRun) {
    writeStderr(parsed.output);
    return parsed.exitCode;
  }
  const DaemonSettings& settings = parsed.settings;
  args.clear();  // views into argv, which is about to change
  hideTokenArguments(argc, argv);
  if (settings.token.empty()) logFatal("missing --token");
  if (settings.stateDir.empty()) logFatal("missing --state-dir");
  raiseDescriptorLimit();

  // Restores the stored config and adopts the runtime's state before any
  // request can be served.
  auto service = TunnelService::create(settings.stateDir, settings.interfaceName);
  auto handler = newControlApi(*service, settings.token);

  ServerOptions options;
  options.port = settings.port;
  HttpServer server(*handler, options);
  server.watchSignals();
  if (auto err = server.listen()) logFatal(*err);
  logLine("vantelmoor-daemon listening on " + listenAddress(settings.port));

  switch (server.run()) {
    case HttpServer::Outcome::kFailed:
      logFatal(server.error());
    case HttpServer::Outcome::kDeadlineExceeded:
      // Service calls are still running on pool threads; do not wait for
      // them nor tear down what they use.
      std::_Exit(0);
    case HttpServer::Outcome::kShutdown:
      break;
  }
  server.quiesce();
  return 0;
}
