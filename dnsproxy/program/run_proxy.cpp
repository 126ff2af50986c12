// The VantelmoorDNSProxy program on Linux: the run loop that drives the
// provider on the Linux host until SIGTERM or SIGINT.
#include "run_proxy.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "answer_cache.h"
#include "common/log_priority.h"
#include "common/version.h"
#include "common/write_all.h"
#include "doh_resolver.h"
#include "linux_host.h"
#include "metrics_server.h"
#include "network_watcher.h"
#include "provider.h"
#include "proxy_metrics.h"
#include "socket_activation.h"

namespace vantelmoor::dnsproxy {

namespace {

constexpr const char* kProgram = "VantelmoorDNSProxy";

// One write(2) per message, like the log lines it sits between.
void writeStderr(const std::string& text) {
  // Every such message reports a failure: in the journal, an error.
  if (common::writeAll(STDERR_FILENO,
                       common::withJournalPrefix(common::LogPriority::kError, text + "\n")) != 0) {
    // Nowhere left to report it.
  }
}

}  // namespace

int runProxy(const CommandLine& commandLine) {
  // Signals are taken synchronously by this thread: blocked here before the
  // host starts its threads, which inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // More descriptors allow more TCP connections (the host keeps its cap
  // under the soft limit). Best effort.
  rlimit limit{};
  constexpr rlim_t kWantedDescriptors = 1 << 16;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kWantedDescriptors &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min(limit.rlim_max, kWantedDescriptors);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  // Sockets from the service manager replace --listen. Taken before any
  // thread starts: it changes the environment.
  LinuxHostOptions hostOptions = commandLine.host;
  ActivatedSockets passed = takeActivatedSockets();
  if (!passed.error.empty()) {
    writeStderr(std::string(kProgram) + ": " + passed.error);
    return kExitFailure;
  }
  hostOptions.udpListenFds = std::move(passed.udpFds);
  hostOptions.tcpListenFds = std::move(passed.tcpFds);

  ConfigResult config = configFromCommandLine(commandLine);
  if (!config.options) {
    writeStderr(std::string(kProgram) + ": " + config.error);
    return kExitFailure;
  }

  Logger log(kLogSubsystem, "main");
  int status = kExitOk;
  {
    LinuxHost host(hostOptions);
    if (auto error = host.bind(commandLine.listen)) {
      writeStderr(std::string(kProgram) + ": " + *error);
      return kExitFailure;
    }
    // The resolver runs an engine on each shard's loop, beside the flows;
    // the answer cache keeps one store on each of them.
    auto answers = cache::AnswerCache::create(host.loops());
    // The upstream URLs in use, for the metrics.
    auto upstreams = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    const bool metered = commandLine.metricsListen.has_value();
    auto provider = DNSProxyProvider::create(
        host.tasks(),
        [loops = host.loops(), metered](const std::string& url, double requestTimeout,
                                        const UpstreamOptions& upstream) {
          std::shared_ptr<Resolver> resolver = std::make_shared<DoHResolver>(
              url, requestTimeout, loops, ConnectionHealth{}, upstream);
          return metered ? metrics::metered(std::move(resolver)) : resolver;
        },
        [answers, upstreams](std::shared_ptr<Resolver> resolver,
                             const std::optional<Options>& options,
                             const std::vector<std::string>& urls)
            -> std::variant<std::shared_ptr<Resolver>, std::string> {
          auto settings = cache::cacheSettingsFrom(options);
          if (auto* problem = std::get_if<std::string>(&settings)) return *problem;
          {
            std::lock_guard lock(upstreams->first);
            upstreams->second = urls;
          }
          return answers->wrap(std::move(resolver), std::get<cache::CacheSettings>(settings), urls);
        });
    std::unique_ptr<metrics::MetricsServer> metricsServer;
    if (commandLine.metricsListen) {
      auto started = metrics::MetricsServer::start(*commandLine.metricsListen, [answers,
                                                                                upstreams] {
        const auto totals = answers->totals();
        std::vector<std::string> urls;
        {
          std::lock_guard lock(upstreams->first);
          urls = upstreams->second;
        }
        return metrics::exposition(
            {totals.hits, totals.misses, totals.stale, totals.prefetches, totals.entries}, urls);
      });
      if (auto* error = std::get_if<std::string>(&started)) {
        writeStderr(std::string(kProgram) + ": " + *error);
        return kExitFailure;
      }
      metricsServer = std::move(std::get<std::unique_ptr<metrics::MetricsServer>>(started));
      log.info("metrics on http://" + metricsServer->localAddress() + "/metrics");
      if (!metricsServer->loopbackOnly()) {
        log.warning("the metrics endpoint " + metricsServer->localAddress() +
                    " is reachable beyond this machine and has no authentication: anyone who "
                    "reaches it sees the upstream URLs and the query counts");
      }
    }
    OptError startError;
    provider->startProxy(config.options, [&](OptError error) { startError = std::move(error); });
    if (startError) {
      writeStderr(startError->localizedDescription);
      status = kExitFailure;
    } else {
      // Cache hits are answered by the listeners as they arrive.
      host.serve(
          [provider](const std::shared_ptr<Flow>& flow) { return provider->handleNewFlow(flow); },
          [answers](std::span<const std::uint8_t> query) { return answers->answerAtOnce(query); });
      // Upstream connections made on a network that changed may be dead.
      NetworkWatcher watcher;
      // Kept answers too: names may resolve otherwise there (a VPN's own).
      if (auto error = watcher.start([answers] {
            DoHResolver::retireEveryConnection();
            answers->flush();
          })) {
        log.error(*error);
      }
      for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal != SIGHUP) {
          provider->stopProxy(kStopReasonOperator, [] {});
          break;
        }
        log.info("SIGHUP: reloading the provider configuration");
        ConfigResult reloaded = configFromCommandLine(commandLine);
        if (!reloaded.options) {
          log.error("reload: " + reloaded.error + "; keeping the running configuration");
          continue;
        }
        // A refused restart is logged by the provider and leaves its
        // resolver in place.
        provider->startProxy(reloaded.options, [](OptError) {});
      }
    }
    host.stop();
  }
  // Let the resolvers' transfer threads finish before the process exits.
  DoHResolver::waitForReleasedThreads();
  return status;
}

int hostMain(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("%s %s\n", kProgram, common::kVersion);
    return kExitOk;
  }
  auto parsed = parseCommandLine(args);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    writeStderr(std::string(kProgram) + ": " + *error + "\nTry '" + kProgram + " --help'.");
    return kExitUsage;
  }
  const auto& commandLine = std::get<CommandLine>(parsed);
  if (commandLine.help) {
    std::string text = usageText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return kExitOk;
  }
  return runProxy(commandLine);
}

}  // namespace vantelmoor::dnsproxy
