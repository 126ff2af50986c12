// Always-on tunnels through the real vantelmoor-daemon and the real
// substitute helper: a daemon killed with SIGKILL while connected and
// started again with and without --auto-connect, after a simulated reboot
// (the helper's tunnel gone) or not; a helper that keeps failing at start
// (retries with a doubling delay, reset by a request, ended by a disconnect
// request); nothing stored without the flag. Ordering comes from log lines,
// helper gates (FIFOs) and the event stream, never from sleeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/event_watcher.h"

namespace {

using namespace vantelmoor::daemon::processtest;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kHelper = SUBSTITUTE_HELPER_PATH;

// One scratch directory for a sequence of daemons sharing a state directory
// and a substitute helper's pretend tunnel.
class Machine {
 public:
  DaemonOptions options(bool autoConnect, std::vector<std::string> env = {}) const {
    DaemonOptions o;
    o.hostPath = kHelper;
    o.stateDir = dir_.path() + "/state";
    o.env = {"VANTELMOOR_SUBSTITUTE_STATE_DIR=" + dir_.path() + "/helper-state",
             "VANTELMOOR_SUBSTITUTE_LOG=" + log()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    if (autoConnect) o.extraArgs = {"--auto-connect"};
    return o;
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string intent() const { return readFile(path("state/intent")).value_or("<none>"); }

  // A reboot as the helper sees it: its tunnel is gone.
  void reboot() const { fs::remove(path("helper-state/vantelmoor.json")); }

  // How many times the helper ran `connect` since the last forgetCommands().
  int connects() const {
    std::istringstream in(readFile(log()).value_or(""));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" connect --tunnel-name") != std::string::npos) ++n;
    }
    return n;
  }
  void forgetCommands() const { fs::remove(log()); }

 private:
  std::string log() const { return dir_.path() + "/helper.log"; }
  TempDir dir_;
};

// Brings the tunnel up through a daemon with --auto-connect, then kills
// that daemon with SIGKILL.
void connectThenKill(const Machine& m) {
  RunningDaemon d(m.options(true));
  answer(d.request(post(kImport, importBody("office.conf", kConfigA), bearer())));
  expectRecord(answer(d.request(post(kConnect, "", bearer()))),
               {"connected", true, "office", kEndpointA, nullptr});
  EXPECT_EQ(m.intent(), "connect\n");
  d.process().signal(SIGKILL);
  EXPECT_EQ(d.process().wait(), 128 + SIGKILL);
}

// The first log line that contains needle, or "".
std::string lineWith(const DaemonProcess& p, const std::string& needle) {
  for (const auto& line : p.lines()) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return "";
}

struct RestartCase {
  const char* what;
  bool autoConnect;
  bool reboot;
  const char* state;  // after the restart
  int connects;       // helper connects after the restart
};

TEST(AutoConnect, RestartAfterSigkillWhileConnected) {
  const std::vector<RestartCase> cases = {
      {"auto-connect after a reboot connects by itself", true, true, "connected", 1},
      {"without the flag it only adopts the helper's state", false, true, "disconnected", 0},
      {"auto-connect with the tunnel still up adopts it", true, false, "connected", 0},
      {"without the flag with the tunnel still up", false, false, "connected", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    connectThenKill(m);
    if (c.reboot) m.reboot();
    m.forgetCommands();
    RunningDaemon d(m.options(c.autoConnect));
    if (c.autoConnect) {
      ASSERT_TRUE(d.process().waitForLine("auto-connect: connected"));
    }
    const json rec = answer(d.request(get(kStatus, bearer())));
    EXPECT_EQ(rec["state"], c.state) << rec.dump();
    EXPECT_EQ(m.connects(), c.connects);
    EXPECT_EQ(m.intent(), "connect\n");
    d.stop();
  }
}

// The start-up connect shows in the record and the events as any connect:
// "connecting" while the helper runs, then "connected".
TEST(AutoConnect, StartUpConnectShowsInTheEvents) {
  Machine m;
  connectThenKill(m);
  m.reboot();
  const std::string fifo = m.path("connect-gate");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunningDaemon d(m.options(true, {"VANTELMOOR_SUBSTITUTE_CONNECT_WAIT_FIFO=" + fifo}));
  ASSERT_TRUE(d.process().waitForLine("auto-connect: the last intent was connect; connecting"));
  Watcher w(d.port());
  // The helper's connect is held at its gate: the record cannot be
  // "connected" yet (a refresh may show the helper's own word meanwhile).
  auto e = w.next();
  ASSERT_TRUE(e);
  EXPECT_NE((*e)["state"], "connected") << e->dump();
  EXPECT_EQ((*e)["configName"], "vantelmoor");
  Fd gate(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::write(gate.get(), "\n", 1), 1);
  while (e && (*e)["state"] != "connected") e = w.next();
  ASSERT_TRUE(e);
  expectRecord(*e, {"connected", true, "vantelmoor", kEndpointA, nullptr});
  ASSERT_TRUE(d.process().waitForLine("auto-connect: connected"));
  d.stop();
}

TEST(AutoConnect, FailingHelperIsRetriedWithBackoffUntilADisconnectRequest) {
  Machine m;
  connectThenKill(m);
  m.reboot();
  m.forgetCommands();
  RunningDaemon d(m.options(true, {"VANTELMOOR_SUBSTITUTE_CONNECT_EXIT=1",
                                   "VANTELMOOR_SUBSTITUTE_CONNECT_STDERR=the peer is unreachable",
                                   "VANTELMOOR_AUTO_CONNECT_RETRY_MS=10"}));
  auto& p = d.process();
  // The delay doubles from 10 ms up to 60 times that.
  const std::vector<std::string> delays = {"10", "20", "40", "80", "160", "320", "600", "600"};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const std::string attempt = "auto-connect: attempt " + std::to_string(i + 1) + " failed (";
    ASSERT_TRUE(p.waitForLine(attempt)) << p.stderrText();
    EXPECT_NE(lineWith(p, attempt).find("the peer is unreachable"), std::string::npos);
    EXPECT_NE(lineWith(p, attempt).find("; next attempt in " + delays[i] + " ms"),
              std::string::npos)
        << lineWith(p, attempt);
  }
  // Any request starts the delays again at 10 ms: within the next attempts
  // (one may have been under way when the request came) the delay is 10 ms.
  const json failed = answer(d.request(get(kStatus, bearer())));
  EXPECT_EQ(failed["state"], "error");
  EXPECT_NE(failed.value("lastError", "").find("the peer is unreachable"), std::string::npos)
      << failed.dump();
  bool reset = false;
  for (int n = 9; n <= 11 && !reset; ++n) {
    const std::string attempt = "auto-connect: attempt " + std::to_string(n) + " failed (";
    ASSERT_TRUE(p.waitForLine(attempt));
    reset = lineWith(p, attempt).find("next attempt in 10 ms") != std::string::npos;
  }
  EXPECT_TRUE(reset) << p.stderrText();

  // A disconnect request ends the retries.
  expectRecord(answer(d.request(post(kDisconnect, "", bearer()))),
               {"disconnected", true, "vantelmoor", kEndpointA, nullptr});
  ASSERT_TRUE(p.waitForLine("auto-connect: retries ended by a disconnect request"));
  EXPECT_EQ(m.intent(), "disconnect\n");
  const int connects = m.connects();
  EXPECT_GE(connects, 9);
  // The retries have ended: a request (which would shorten a wait) starts none.
  expectRecord(answer(d.request(get(kStatus, bearer()))),
               {"disconnected", true, "vantelmoor", kEndpointA, nullptr});
  EXPECT_EQ(m.connects(), connects);
  d.stop();

  // The next start remembers the disconnect.
  m.forgetCommands();
  RunningDaemon again(m.options(true));
  expectRecord(answer(again.request(get(kStatus, bearer()))),
               {"disconnected", true, "vantelmoor", kEndpointA, nullptr});
  EXPECT_EQ(m.connects(), 0);
  EXPECT_EQ(lineWith(again.process(), "auto-connect:"), "");
  again.stop();
}

// The boolean flag takes no value: a token after it is still hidden.
TEST(AutoConnect, FlagBeforeTheTokenStillHidesIt) {
  Machine m;
  DaemonOptions o = m.options(false);
  o.tokenArgs = {"--auto-connect", "--token", kToken};
  RunningDaemon d(o);
  const auto cmdline = readFile("/proc/" + std::to_string(d.process().pid()) + "/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->find(kToken), std::string::npos);
  EXPECT_NE(cmdline->find("--auto-connect"), std::string::npos);
  d.stop();
}

TEST(AutoConnect, WithoutTheFlagNoIntentIsStored) {
  Machine m;
  RunningDaemon d(m.options(false));
  answer(d.request(post(kImport, importBody("office.conf", kConfigA), bearer())));
  answer(d.request(post(kConnect, "", bearer())));
  answer(d.request(post(kDisconnect, "", bearer())));
  EXPECT_EQ(m.intent(), "<none>");
  d.stop();
}

}  // namespace
