// vantelmoor-daemon: the local control plane for the one WireGuard tunnel.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "auto_connect.h"
#include "cli.h"
#include "common/path.h"
#include "common/write_all.h"
#include "control_api.h"
#include "helper_backend.h"
#include "http_server.h"
#include "interface_name.h"
#include "logger.h"
#include "network_monitor.h"
#include "portal_hole.h"
#include "systemd_notify.h"
#include "token_file.h"
#include "tunnel_service.h"

namespace {

using vantelmoor::daemon::AutoConnectOptions;
using vantelmoor::daemon::logLine;
using vantelmoor::daemon::logWarning;
using vantelmoor::daemon::StatusEventsOptions;

void writeStderr(std::string_view text) { vantelmoor::common::writeAll(STDERR_FILENO, text); }

// Overwrites, in place, the value of every token flag in argv with 'x'.
// /proc/PID/cmdline is readable by every local user and the kernel serves it
// straight from this memory, so the secret would otherwise be on show for
// the life of the process. Only the argument strings change; the parsed
// settings hold their own copy of the token. Walks the arguments the way the
// parser did, so it runs only after a successful parse: flags with one or
// two dashes, "=value" or the next argument, stop at the first non-flag or
// "--"; boolean flags take no next argument.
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
    if (!vantelmoor::daemon::flagTakesValue(name)) continue;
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

// Request bodies (up to 8 MiB) are allocated in large blocks. glibc raises
// its mmap threshold after the first such block is freed, so later ones come
// from the heap and stay with the process after their request has ended.
// A fixed threshold keeps large blocks on mmap, returned when freed.
void returnLargeBlocksWhenFreed() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

// The event stream's refresh period: VANTELMOOR_STATUS_REFRESH_MS (whole
// milliseconds, at least 10) when set, else 5 s. Tests lower it.
StatusEventsOptions statusEventsFromEnvironment() {
  StatusEventsOptions o;
  const char* v = std::getenv("VANTELMOOR_STATUS_REFRESH_MS");
  if (v == nullptr || *v == '\0') return o;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(v, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 10 || ms > 3600000) {
    logWarning(std::string("events: ignoring VANTELMOOR_STATUS_REFRESH_MS=") + v);
    return o;
  }
  o.refreshPeriod = std::chrono::milliseconds(ms);
  return o;
}

// Auto-connect's retry delays: VANTELMOOR_AUTO_CONNECT_RETRY_MS (whole
// milliseconds, at least 1) as the first delay when set, else 1 s; the
// delays double up to 60 times the first. Tests lower it.
AutoConnectOptions autoConnectFromEnvironment(bool enabled) {
  AutoConnectOptions o;
  o.enabled = enabled;
  const char* v = std::getenv("VANTELMOOR_AUTO_CONNECT_RETRY_MS");
  if (v == nullptr || *v == '\0') return o;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(v, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 1 || ms > 3600000) {
    logLine(std::string("auto-connect: ignoring VANTELMOOR_AUTO_CONNECT_RETRY_MS=") + v);
    return o;
  }
  o.firstDelay = std::chrono::milliseconds(ms);
  o.maxDelay = o.firstDelay * 60;
  return o;
}

// The shutdown's deadline has passed with service calls still running on
// their threads: ends their helpers (SIGTERM, SIGKILL kHelperStopGrace
// later), waits for them to be reaped, and ends the process without
// tearing down what those calls use. A helper that could not be waited for
// still dies with the process (its parent-death signal).
[[noreturn]] void endAtTheDeadline() {
  vantelmoor::daemon::stopHelpers();
  vantelmoor::daemon::waitForHelpers(std::chrono::steady_clock::now() +
                                     2 * vantelmoor::daemon::kHelperStopGrace);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantelmoor::daemon;

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLineResult parsed = parseCommandLine(args);
  if (parsed.kind == CommandLineResult::Kind::kVersion) {
    vantelmoor::common::writeAll(STDOUT_FILENO, parsed.output);
    return parsed.exitCode;
  }
  if (parsed.kind != CommandLineResult::Kind::kRun) {
    writeStderr(parsed.output);
    return parsed.exitCode;
  }
  const DaemonSettings& settings = parsed.settings;
  args.clear();  // views into argv, which is about to change
  hideTokenArguments(argc, argv);
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  const TokenResult token = resolveToken(settings.token, settings.tokenFile,
                                         credentials != nullptr ? credentials : "", ::geteuid());
  if (!token.error.empty()) logFatal(token.error);
  if (settings.stateDir.empty()) logFatal("missing --state-dir");
  if (auto problem = interfaceNameProblem(settings.interfaceName)) logFatal(*problem);
  raiseDescriptorLimit();
  returnLargeBlocksWhenFreed();

  // Restores the stored config and adopts the runtime's state before any
  // request can be served.
  auto service = TunnelService::create(settings.stateDir, settings.interfaceName);
  service->enableLibrary(vantelmoor::common::joinPath(settings.stateDir, "configs"));
  AutoConnect autoConnect(*service, settings.stateDir,
                          autoConnectFromEnvironment(settings.autoConnect));
  autoConnect.attach();
  // The portal hole goes through the same helper as the tunnel.
  const HelperBackend portalHelper(settings.interfaceName);
  PortalHole portal(
      [&portalHelper](const std::vector<std::string>& helperArgs) {
        if (!portalHelper.available()) {
          return CommandResult{"", Error::make(portalHelper.unavailableReason())};
        }
        return runCommand(portalHelper.controlPath(), helperArgs);
      },
      settings.interfaceName, nowMillis);
  TunnelService* svcForPortal = service.get();
  PortalWatch portalWatch(
      portal, [svcForPortal] { return svcForPortal->status().latestHandshakeAt; },
      std::chrono::seconds(2));
  auto handler = newControlApi(*service, token.token, &portal);
  addPortalRoutes(*handler, *service, portal, portalWatch,
                  std::make_shared<const std::string>(token.token));
  handler->setRequestObserver([&autoConnect] { autoConnect.onRequest(); });

  ServerOptions options;
  options.port = settings.port;
  options.controlSocket = settings.controlSocket;
  NetworkMonitor* monitorAtShutdown = nullptr;  // set below, once it exists
  // Requests in progress and a running auto-connect attempt share one
  // deadline, the grace from the signal on.
  std::chrono::steady_clock::time_point shutdownDeadline;
  options.onShutdown = [&monitorAtShutdown, &autoConnect, &shutdownDeadline,
                        grace = options.shutdownGrace] {
    shutdownDeadline = std::chrono::steady_clock::now() + grace;
    notifyStopping();
    autoConnect.endRetries();
    if (monitorAtShutdown != nullptr) monitorAtShutdown->close();
  };
  HttpServer server(*handler, options);
  TunnelService* svc = service.get();
  service->setStatusObserver(server.enableStatusEvents(
      {[svc] { return svc->numberedStatus(); }, [svc] { svc->refreshIfIdle(); }},
      statusEventsFromEnvironment()));
  // While the tunnel is up, a network change or a resume from suspend reads
  // its status at once (the helper then follows a peer whose name moved).
  NetworkMonitor monitor(
      server.executor(), [&server](std::function<void()> job) { return server.runBlocking(job); },
      [svc] {
        if (svc->record().state == kStateConnected) svc->refreshIfIdle();
      },
      {settings.interfaceName});
  if (auto problem = monitor.start()) {  // before run: the I/O thread is not running yet
    logLine("network monitor: " + *problem + "; network changes are not watched");
  }
  monitorAtShutdown = &monitor;
  server.watchSignals();
  if (auto err = server.listen()) logFatal(*err);
  // Only now: the socket takes connections from here on.
  logLine("vantelmoor-daemon listening on " + listenAddress(settings.port));
  if (!settings.controlSocket.empty()) {
    logLine("vantelmoor-daemon listening on unix:" + settings.controlSocket);
  }
  notifyReady();
  autoConnect.start();

  switch (server.run()) {
    case HttpServer::Outcome::kFailed:
      logFatal(server.error());
    case HttpServer::Outcome::kDeadlineExceeded:
      endAtTheDeadline();
    case HttpServer::Outcome::kShutdown:
      break;
  }
  // Every request has been answered; an auto-connect attempt still running
  // has what is left of the same grace.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(shutdownDeadline -
                                                                 std::chrono::steady_clock::now());
  if (!autoConnect.stop(std::max(left, std::chrono::milliseconds(0)))) {
    logError("daemon shutdown error: context deadline exceeded");
    endAtTheDeadline();
  }
  stopHelpers();  // an event-stream refresh may still be running one
  server.quiesce();
  return 0;
}
