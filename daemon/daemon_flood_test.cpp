// Connection floods against the real vantelmoor-daemon binary over real
// HTTP: a thousand idle connections and slow headers, the descriptor limit
// running out; and a helper that loses its execute bit. The only time
// limits are hang guards. No answer and no log line may show the token.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/daemon_process.h"

namespace {

using namespace vantelmoor::daemon::processtest;
using nlohmann::json;

constexpr const char* kHelper = SUBSTITUTE_HELPER_PATH;

// --------------------------------------------------------------------------
// Connection floods and the descriptor limit

// The soft and hard RLIMIT_NOFILE of a process, from /proc/PID/limits.
std::pair<long, long> nofileOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    long soft = -1, hard = -1;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {-1, -1};
}

// The substitute helper, with a state directory of its own.
DaemonOptions withHelper(const TempDir& scratch) {
  DaemonOptions o;
  o.hostPath = kHelper;
  o.env = {"VANTELMOOR_SUBSTITUTE_STATE_DIR=" + scratch.path() + "/helper-state"};
  return o;
}

const View kIdleRecord{"disconnected", false, nullptr, nullptr, nullptr};

TEST(DaemonFlood, ThousandIdleConnectionsAndSlowHeadersLeaveTheApiAnswering) {
  constexpr int kIdle = 1100;  // more than the usual soft limit of 1024 descriptors
  constexpr int kSlow = 4;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kIdle + kSlow + 200) {
    GTEST_SKIP() << "the hard descriptor limit (" << own.rlim_max << ") is too low for this test";
  }
  // The daemon starts with the common default soft limit of 1024 and must
  // raise it itself; this process needs room for its side of every
  // connection.
  const rlimit startLimit{std::min<rlim_t>(1024, own.rlim_max), own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &startLimit), 0);
  TempDir scratch;
  std::optional<RunningDaemon> daemon;
  try {
    daemon.emplace(withHelper(scratch));
  } catch (...) {
  }
  const rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_TRUE(daemon);
  const auto [soft, hard] = nofileOf(daemon->process().pid());
  EXPECT_EQ(soft, hard);

  // Every idle connection has asked once (requests sent first, then the
  // answers read), so it waits as a kept-alive connection without a header
  // deadline.
  std::vector<Client> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(daemon->connect());
    ASSERT_TRUE(idle.back().send(get("/healthz", bearer())));
  }
  for (auto& c : idle) {
    const auto r = c.read();
    ASSERT_TRUE(r) << "an idle connection got no answer";
    ASSERT_EQ(r->body, "{\"ok\":true}\n");
  }

  // Slow clients send a long header a byte at a time and never finish it.
  // Each round: a byte from every slow client still open, then a status read
  // and a health check, until the header deadline has closed them all.
  const std::string slowHeader =
      "GET /v1/wireguard/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(4096, 'p');
  std::vector<Client> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(daemon->connect());
  std::vector<bool> open(kSlow, true);
  std::size_t sent = 0;
  auto kept = daemon->connect();
  int rounds = 0;
  const auto guard = ClockType::now() + kGuard;
  while (std::count(open.begin(), open.end(), true) > 0 && ClockType::now() < guard) {
    ASSERT_LT(sent, slowHeader.size()) << "the slow header was never cut off";
    for (int i = 0; i < kSlow; ++i) {
      if (open[i] && !slow[i].send(std::string_view(slowHeader).substr(sent, 1))) open[i] = false;
    }
    ++sent;
    expectRecord(answer(daemon->request(get(kStatus, bearer()))), kIdleRecord);
    expectRecord(answer(kept.request(get(kStatus, bearer()))), kIdleRecord);
    EXPECT_EQ(answer(kept.request(get("/healthz", bearer()))), json({{"ok", true}}));
    ++rounds;
    // Pace the trickle: wait up to 50 ms for the daemon to close a slow client.
    std::vector<pollfd> pfds;
    std::vector<int> which;
    for (int i = 0; i < kSlow; ++i) {
      if (!open[i]) continue;
      pfds.push_back({slow[i].nativeHandle(), POLLIN, 0});
      which.push_back(i);
    }
    if (pfds.empty() || ::poll(pfds.data(), pfds.size(), 50) <= 0) continue;
    for (std::size_t k = 0; k < pfds.size(); ++k) {
      if (pfds[k].revents != 0 && slow[which[k]].waitClosed()) open[which[k]] = false;
    }
  }
  EXPECT_EQ(std::count(open.begin(), open.end(), true), 0) << "slow clients never cut off";
  EXPECT_GT(rounds, 1);

  // Every idle connection is still there and still answers.
  for (auto& c : idle) ASSERT_TRUE(c.send(get("/healthz", bearer())));
  for (auto& c : idle) {
    const auto r = c.read();
    ASSERT_TRUE(r) << "an idle connection was dropped";
    EXPECT_EQ(r->status, 200);
  }
  daemon->stop();
  for (const auto& line : messages(daemon->process())) {
    EXPECT_EQ(line.find("accept error"), std::string::npos) << line;
  }
}

// At the descriptor limit the daemon closes its least recently active idle
// connection to take the new one, so a client with the token always gets in
// however many idle connections others hold.
TEST(DaemonFlood, AtTheDescriptorLimitTheLeastRecentlyActiveIdleConnectionMakesRoom) {
  TempDir scratch;
  RunningDaemon daemon(withHelper(scratch));
  // Lowered after start-up, when the daemon has set its own limit.
  constexpr rlim_t kLimit = 64;
  const rlimit low{kLimit, kLimit};
  ASSERT_EQ(::prlimit(daemon.process().pid(), RLIMIT_NOFILE, &low, nullptr), 0)
      << std::strerror(errno);

  // Twice as many kept-alive connections as the daemon can hold, each served
  // once: every new one is accepted and answered.
  std::vector<Client> flood;
  for (rlim_t i = 0; i < 2 * kLimit; ++i) {
    flood.push_back(daemon.connect());
    EXPECT_EQ(answer(flood.back().request(get("/healthz", bearer()))), json({{"ok", true}}))
        << "connection " << i;
  }
  // The oldest ones made room: the first is closed, the last still answers.
  EXPECT_TRUE(flood.front().waitClosed());
  EXPECT_EQ(answer(flood.back().request(get("/healthz", bearer()))), json({{"ok", true}}));
  // Connections that never send anything are idle too.
  std::vector<Client> silent;
  for (rlim_t i = 0; i < 2 * kLimit; ++i) silent.push_back(daemon.connect());
  auto c = daemon.connect();
  expectRecord(answer(c.request(get(kStatus, bearer()))), kIdleRecord);
  daemon.stop();
  for (const auto& line : messages(daemon.process())) {
    EXPECT_EQ(line.find("accept error"), std::string::npos) << line;
  }
}

// --------------------------------------------------------------------------
// The helper stops being executable

struct HelperStep {
  const char* what;
  std::string request;
  View record;
};

TEST(DaemonHelperFaults, HelperThatLosesItsExecuteBitShowsTheErrorUntilRestored) {
  TempDir scratch;
  const std::string copy = scratch.path() + "/VantelmoorNetworkHost";
  std::filesystem::copy_file(kHelper, copy);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  DaemonOptions options = withHelper(scratch);
  options.hostPath = copy;
  RunningDaemon daemon(options);
  const std::string stored = daemon.stateDir() + "/" + kStored;
  auto c = daemon.connect();
  expectRecord(answer(c.request(get(kStatus, bearer()))), kIdleRecord);

  ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
  const std::string denied = " failed: fork/exec " + copy + ": permission denied: ";
  const std::string statusFailed = "VantelmoorNetworkHost status --tunnel-name vantelmoor" + denied;
  const std::string connectFailed =
      "VantelmoorNetworkHost connect --tunnel-name vantelmoor --config-path " + stored + denied;
  const std::vector<HelperStep> denySteps = {
      {"status", get(kStatus, bearer()), {"error", false, nullptr, nullptr, statusFailed}},
      // The import is stored; its refresh cannot ask the helper.
      {"import",
       post(kImport, importBody("a.conf", kConfigA), bearer()),
       {"error", true, "a", kEndpointA, statusFailed}},
      {"connect", post(kConnect, "", bearer()), {"error", true, "a", kEndpointA, connectFailed}},
      {"status again", get(kStatus, bearer()), {"error", true, "a", kEndpointA, connectFailed}},
  };
  for (const auto& step : denySteps) {
    SCOPED_TRACE(step.what);
    expectRecord(answer(c.request(step.request)), step.record);
    EXPECT_EQ(answer(daemon.request(get("/healthz", bearer()))), json({{"ok", true}}));
  }
  EXPECT_EQ(readFile(stored), kConfigA);

  // With the bit back, the next operation runs the helper again and clears
  // the error.
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  const std::vector<HelperStep> restoredSteps = {
      {"disconnect",
       post(kDisconnect, "", bearer()),
       {"disconnected", true, "a", kEndpointA, nullptr}},
      {"status", get(kStatus, bearer()), {"disconnected", true, "a", kEndpointA, nullptr}},
      {"connect", post(kConnect, "", bearer()), {"connected", true, "a", kEndpointA, nullptr}},
  };
  for (const auto& step : restoredSteps) {
    SCOPED_TRACE(step.what);
    expectRecord(answer(c.request(step.request)), step.record);
  }
  daemon.stop();
}

}  // namespace
