// The shutdown and the helpers' lifetime, with the real vantelmoor-daemon
// binary and the real substitute helper held at its gates (FIFOs): requests
// and an auto-connect attempt in progress at SIGTERM get the whole grace and
// are answered when they finish within it; at the deadline their helpers
// are ended and waited for; a daemon killed with SIGKILL takes its helper
// with it, so the next one never runs a second helper beside it; failed
// connects and disconnects are error lines in the journal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "testing/daemon_process.h"
#include "testing/substitute_helper.h"

namespace {

using namespace vantelmoor::daemon::processtest;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kDeadlineLine = "daemon shutdown error: context deadline exceeded";
// Half the grace was all a request had before: a helper still running this
// long after the signal shows that the grace is whole.
constexpr auto kPastHalfTheGrace = 3500ms;

// Whether the process behind pidfd has exited within timeout (0: now).
bool exitedWithin(const Fd& pidfd, std::chrono::milliseconds timeout) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

bool hasMessage(const DaemonProcess& p, const std::string& text) {
  for (const auto& m : messages(p)) {
    if (m == text) return true;
  }
  return false;
}

// A daemon whose state directory holds configuration A, and its helper,
// whose connect waits at a gate and writes its pid first.
class GatedConnect {
 public:
  explicit GatedConnect(std::vector<std::string> extraEnv = {}) : gate_(helper_.path("gate")) {
    EXPECT_TRUE(gate_.create());
    options_ = helper_.options({"VANTELMOOR_SUBSTITUTE_CONNECT_WAIT_FIFO=" + gate_.path(),
                                "VANTELMOOR_SUBSTITUTE_CONNECT_PIDFILE=" + pidFile()});
    options_.env.insert(options_.env.end(), extraEnv.begin(), extraEnv.end());
    options_.stateDir = helper_.path("state");
    fs::create_directories(options_.stateDir);
    std::ofstream(options_.stateDir + "/" + kStored) << kConfigA;
  }

  DaemonOptions options(bool autoConnect) const {
    DaemonOptions o = options_;
    if (autoConnect) o.extraArgs = {"--auto-connect"};
    return o;
  }
  void storeConnectIntent() const { std::ofstream(options_.stateDir + "/intent") << "connect\n"; }

  // Waits for the next connect helper to start; its pid (-1 on guard).
  pid_t nextHelper() {
    if (!waitForFile(pidFile())) return -1;
    const pid_t pid = pidFrom(pidFile());
    fs::remove(pidFile());
    strays_.adopt(pid);
    return pid;
  }
  bool release() { return gate_.release(); }
  std::string configPath() const { return options_.stateDir + "/" + kStored; }

 private:
  std::string pidFile() const { return helper_.path("connect.pid"); }
  SubstituteHelper helper_;
  HelperGate gate_;
  DaemonOptions options_;
  StrayHelpers strays_;
};

struct GraceCase {
  const char* what;
  bool byAutoConnect;   // else by a request
  bool released;        // the helper finishes kPastHalfTheGrace after the signal, else never
  bool ignoresSigterm;  // the helper then needs SIGKILL
};

TEST(DaemonShutdown, ConnectsInProgressGetTheWholeGraceThenTheirHelpersAreEnded) {
  const std::vector<GraceCase> cases = {
      {"request finishing within the grace is answered", false, true, false},
      {"request still running at the deadline", false, false, false},
      {"request whose helper ignores SIGTERM", false, false, true},
      {"auto-connect finishing within the grace", true, true, false},
      {"auto-connect still running at the deadline", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GatedConnect tunnel({std::string("VANTELMOOR_SUBSTITUTE_CONNECT_IGNORE_SIGTERM=") +
                         (c.ignoresSigterm ? "1" : "0")});
    if (c.byAutoConnect) tunnel.storeConnectIntent();
    RunningDaemon daemon(tunnel.options(c.byAutoConnect));
    std::optional<Client> connecting;
    if (!c.byAutoConnect) {
      connecting.emplace(daemon.connect());
      ASSERT_TRUE(connecting->send(post(kConnect, "", bearer())));
    }
    const pid_t helperPid = tunnel.nextHelper();
    ASSERT_GT(helperPid, 0);
    const Fd helper = vantelmoor::common::openPidFd(helperPid);
    ASSERT_GE(helper.get(), 0);
    auto idle = daemon.connect();
    ASSERT_TRUE(idle.request(get("/healthz", bearer())));

    const auto signalled = ClockType::now();
    daemon.process().signal(SIGTERM);
    ASSERT_TRUE(idle.waitClosed());  // the shutdown has begun
    // Not ended half-way (before, a request's helper got SIGTERM at 2.5 s and
    // an auto-connect's at once).
    EXPECT_FALSE(exitedWithin(helper, kPastHalfTheGrace));
    if (c.released) {
      ASSERT_TRUE(tunnel.release());
    }

    if (c.released && !c.byAutoConnect) {
      expectRecord(answer(connecting->read()),
                   {"connected", true, "vantelmoor", kEndpointA, nullptr});
    }
    if (!c.released && !c.byAutoConnect) {
      EXPECT_TRUE(connecting->waitClosed());
    }
    EXPECT_EQ(daemon.process().wait(), 0);
    const auto took = ClockType::now() - signalled;
    std::printf("%s: SIGTERM to exit %lld ms\n", c.what,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Ended and reaped before the daemon exited; none is left behind.
    EXPECT_TRUE(exitedWithin(helper, 0ms)) << "the helper outlived the daemon";
    EXPECT_EQ(hasMessage(daemon.process(), kDeadlineLine), !c.released);
    if (!c.released) {
      EXPECT_GE(took, 5s);  // never before the deadline
    }
    if (c.byAutoConnect) {
      EXPECT_EQ(hasMessage(daemon.process(), "auto-connect: connected"), c.released);
    }
  }
}

// --------------------------------------------------------------------------
// A daemon killed with SIGKILL during a connect

// The substitute helpers running `connect` with this configuration.
std::vector<pid_t> connectHelpersFor(const std::string& configPath) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = readFile(entry.path() / "cmdline").value_or("");
    const std::string want = std::string(kHelper) + '\0' + "connect" + '\0';
    if (cmdline.rfind(want, 0) == 0 && cmdline.find(configPath + '\0') != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

TEST(DaemonHelperLifetime, AHelperDiesWithADaemonKilledDuringItsConnect) {
  for (const bool autoConnect : {false, true}) {
    SCOPED_TRACE(autoConnect ? "restarted with --auto-connect" : "restarted without it");
    GatedConnect tunnel;
    pid_t first = -1;
    {
      RunningDaemon daemon(tunnel.options(autoConnect));
      auto c = daemon.connect();
      ASSERT_TRUE(c.send(post(kConnect, "", bearer())));
      first = tunnel.nextHelper();
      ASSERT_GT(first, 0);
      const Fd helper = vantelmoor::common::openPidFd(first);
      ASSERT_GE(helper.get(), 0);
      daemon.process().signal(SIGKILL);
      EXPECT_EQ(daemon.process().wait(), 128 + SIGKILL);
      // Before, it lived on under PID 1, blocked at its gate.
      EXPECT_TRUE(exitedWithin(helper, kGuard)) << "the helper outlived the daemon";
    }

    // The next daemon's connect runs alone: by itself (the intent stored by
    // the request above) or on request.
    RunningDaemon daemon(tunnel.options(autoConnect));
    std::optional<Client> connecting;
    if (!autoConnect) {
      connecting.emplace(daemon.connect());
      ASSERT_TRUE(connecting->send(post(kConnect, "", bearer())));
    }
    const pid_t second = tunnel.nextHelper();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(connectHelpersFor(tunnel.configPath()), std::vector<pid_t>{second});
    ASSERT_TRUE(tunnel.release());
    if (autoConnect) {
      EXPECT_TRUE(daemon.process().waitForLine("auto-connect: connected"));
    } else {
      expectRecord(answer(connecting->read()),
                   {"connected", true, "vantelmoor", kEndpointA, nullptr});
    }
    daemon.stop();
  }
}

// --------------------------------------------------------------------------
// Failures in the journal

// The messages of the lines the daemon wrote with the journal's error
// priority ("<3>", the time, the message: what `journalctl -p err` shows)
// that begin with prefix.
std::vector<std::string> errorLines(const DaemonProcess& p, const std::string& prefix) {
  constexpr std::string_view kStamp = "####/##/## ##:##:## ";
  std::vector<std::string> out;
  for (const auto& line : p.lines()) {
    if (line.rfind("<3>", 0) != 0) continue;
    EXPECT_TRUE(fitsPattern(std::string_view(line).substr(3, kStamp.size()), kStamp)) << line;
    std::string message = line.substr(3 + kStamp.size());
    if (message.rfind(prefix, 0) == 0) out.push_back(std::move(message));
  }
  return out;
}

TEST(DaemonJournal, FailedConnectAndDisconnectAreErrorLinesWithTheHelpersSentence) {
  SubstituteHelper helper;
  DaemonOptions options = helper.options({
      "VANTELMOOR_SUBSTITUTE_CONNECT_EXIT=1",
      "VANTELMOOR_SUBSTITUTE_CONNECT_STDERR=No route to the peer.\n",
      "VANTELMOOR_SUBSTITUTE_DISCONNECT_EXIT=1",
      "VANTELMOOR_SUBSTITUTE_DISCONNECT_STDERR=The tunnel is busy.\n",
  });
  options.journal = true;
  RunningDaemon daemon(options);
  auto c = daemon.connect();
  answer(c.request(post(kImport, importBody("office.conf", kConfigA), bearer())));
  const json up = answer(c.request(post(kConnect, "", bearer())));
  const json down = answer(c.request(post(kDisconnect, "", bearer())));
  daemon.stop();

  const std::string connectError =
      "VantelmoorNetworkHost connect --tunnel-name vantelmoor "
      "--config-path " +
      daemon.stateDir() + "/" + kStored + " failed: exit status 1: No route to the peer.";
  const std::string disconnectError =
      "VantelmoorNetworkHost disconnect --tunnel-name vantelmoor failed: exit status 1: "
      "The tunnel is busy.";
  EXPECT_EQ(up["state"], "error");
  EXPECT_EQ(up["lastError"], connectError);
  EXPECT_EQ(down["state"], "error");
  EXPECT_EQ(down["lastError"], disconnectError);
  EXPECT_EQ(errorLines(daemon.process(), ""),
            (std::vector<std::string>{"wireguard: connect failed: " + connectError,
                                      "wireguard: disconnect failed: " + disconnectError}));
}

TEST(DaemonJournal, AConnectWithoutTheHelperIsAnErrorLine) {
  TempDir nowhere;
  DaemonOptions options;
  options.hostPath = nowhere.path() + "/VantelmoorNetworkHost";
  options.journal = true;
  RunningDaemon daemon(options);
  answer(daemon.request(post(kImport, importBody("office.conf", kConfigA), bearer())));
  EXPECT_EQ(answer(daemon.request(post(kConnect, "", bearer())))["lastError"], kHelperMissing);
  daemon.stop();
  EXPECT_EQ(errorLines(daemon.process(), "wireguard: "),
            std::vector<std::string>{std::string("wireguard: connect failed: ") + kHelperMissing});
}

}  // namespace
