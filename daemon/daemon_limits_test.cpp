// Limits that hold for every connection of the real vantelmoor-daemon:
// headers of connections without the token, how many of them stay open,
// event-stream watchers against the descriptor budget; and the Unix control
// socket. The only time limits are hang guards; figures (memory, latency)
// are printed for RELIABILITY.md, never asserted as speed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/daemon_process.h"

namespace {

using namespace vantelmoor::daemon::processtest;
using nlohmann::json;

constexpr const char* kHelper = SUBSTITUTE_HELPER_PATH;
constexpr const char* kEvents = "/v1/wireguard/events";

DaemonOptions withHelper(const TempDir& scratch, std::vector<std::string> extraArgs = {}) {
  DaemonOptions o;
  o.hostPath = kHelper;
  o.env = {"VANTELMOOR_SUBSTITUTE_STATE_DIR=" + scratch.path() + "/helper-state"};
  o.extraArgs = std::move(extraArgs);
  return o;
}

// Raises our own soft descriptor limit to what count connections need.
bool allowDescriptors(rlim_t count) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max < count) return false;
  if (own.rlim_cur < count) {
    own.rlim_cur = own.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
  }
  return true;
}

// Whether the daemon has closed the connection by now (no waiting).
bool closedNow(const Client& c) {
  pollfd p{c.nativeHandle(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b;
  return ::recv(c.nativeHandle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

constexpr std::string_view kPartial = "GET /v1/wireguard/status HTTP/1.1\r\nHost: x\r\n";

TEST(DaemonLimits, HeaderFloodWithoutTheTokenIsCutAt16KiBAndTheApiAnswers) {
  constexpr int kClients = 1000;
  if (!allowDescriptors(2 * kClients + 100)) GTEST_SKIP() << "descriptor limit too low";
  TempDir scratch;
  RunningDaemon daemon(withHelper(scratch));
  const long rssBefore = procStatusValue(daemon.process().pid(), "VmRSS");

  // Each client sends up to 1 MiB of header lines, as much as the socket
  // takes without blocking, and never ends its header.
  std::string pad;
  while (pad.size() < 1 << 20) pad += "X-Pad: " + std::string(1000, 'a') + "\r\n";
  std::vector<Client> flood;
  std::size_t sentTotal = 0;
  for (int i = 0; i < kClients; ++i) {
    flood.push_back(daemon.connect());
    std::string_view rest = pad;
    ASSERT_TRUE(flood.back().send(kPartial));
    while (!rest.empty()) {
      const ssize_t n = ::send(flood.back().nativeHandle(), rest.data(), rest.size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sentTotal += static_cast<std::size_t>(n);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // An authorised call among them.
  const auto t0 = ClockType::now();
  auto status = daemon.request(get(kStatus, bearer()));
  const auto latency = ClockType::now() - t0;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(answer(status)["state"], "disconnected");
  const long rssPeak = procStatusValue(daemon.process().pid(), "VmHWM");
  std::printf(
      "header flood: %d clients, %zu bytes sent; daemon RSS %ld KiB before, peak %ld KiB; "
      "authorised status answered in %lld ms\n",
      kClients, sentTotal, rssBefore, rssPeak,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
  // Each was cut (431, then closed): none may hold its megabyte.
  for (auto& c : flood) EXPECT_TRUE(c.waitClosed());
  EXPECT_LT(rssPeak, 128 * 1024) << "KiB";  // 1,000 x 16 KiB at most, with room
  daemon.stop();
}

TEST(DaemonLimits, AtMost256ConnectionsWithoutTheTokenTheOldestGoFirst) {
  constexpr int kClients = 300;
  if (!allowDescriptors(kClients + 100)) GTEST_SKIP() << "descriptor limit too low";
  TempDir scratch;
  RunningDaemon daemon(withHelper(scratch));
  // Connections that begin a header and wait (each well inside the 5 s
  // header time): the first 44 make room for the last 44.
  std::vector<Client> waiting;
  for (int i = 0; i < kClients; ++i) {
    waiting.push_back(daemon.connect());
    ASSERT_TRUE(waiting.back().send(kPartial));
  }
  // Exactly the oldest ones were closed, the others are all still open.
  constexpr int kClosed = kClients - 256;
  for (int i = 0; i < kClosed; ++i) EXPECT_TRUE(waiting[i].waitClosed()) << i;
  for (int i = kClosed; i < kClients; ++i) EXPECT_FALSE(closedNow(waiting[i])) << i;
  // The newest, with the token, is served.
  auto r = waiting.back().request(std::string("Authorization: ") + bearer() + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Once shown, the token lifts the limit: that connection is not counted.
  daemon.stop();
}

TEST(DaemonLimits, WatchersAtTheDescriptorLimitLeaveHealthStatusAndConnectAnswering) {
  TempDir scratch;
  RunningDaemon daemon(withHelper(scratch));
  constexpr rlim_t kLimit = 64;
  const rlimit low{kLimit, kLimit};
  ASSERT_EQ(::prlimit(daemon.process().pid(), RLIMIT_NOFILE, &low, nullptr), 0)
      << std::strerror(errno);
  std::vector<Client> watchers;
  for (rlim_t i = 0; i < 2 * kLimit; ++i) {
    watchers.push_back(daemon.connect());
    auto r = watchers.back().request(get(kEvents, bearer()));
    ASSERT_TRUE(r) << "watcher " << i;
    EXPECT_EQ(r->status, 200);
  }
  // The least recently active made room: the first is gone.
  EXPECT_TRUE(watchers.front().waitClosed());
  EXPECT_EQ(answer(daemon.request(get("/healthz", bearer()))), json({{"ok", true}}));
  EXPECT_EQ(answer(daemon.request(get(kStatus, bearer())))["state"], "disconnected");
  EXPECT_EQ(answer(daemon.request(
                post(kImport, importBody("office.conf", kConfigA), bearer())))["configName"],
            "office");
  EXPECT_EQ(answer(daemon.request(post(kConnect, "", bearer())))["state"], "connected");
  daemon.stop();
  for (const auto& line : messages(daemon.process())) {
    EXPECT_EQ(line.find("accept error"), std::string::npos) << line;
  }
}

TEST(DaemonLimits, ConfigNamesBeyond255BytesAreRefused) {
  TempDir scratch;
  RunningDaemon daemon(withHelper(scratch));
  auto rec = answer(
      daemon.request(post(kImport, importBody(std::string(1 << 20, 'n'), kConfigA), bearer())));
  EXPECT_EQ(rec["state"], "error");
  EXPECT_EQ(rec["lastError"], "WireGuard config name must be at most 255 bytes.");
  EXPECT_EQ(rec["configLoaded"], false);
  daemon.stop();
}

// --------------------------------------------------------------------------
// The Unix control socket

TEST(DaemonControlSocket, ServesTheSameApiWithTheTokenAndLogsWhoChangedWhat) {
  TempDir scratch;
  const std::string path = scratch.path() + "/control.sock";
  // A socket file left by an earlier run is replaced.
  {
    Fd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  RunningDaemon daemon(withHelper(scratch, {"--control-socket", path}));
  ASSERT_TRUE(daemon.process().waitForLine("listening on unix:" + path));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, ::getegid());

  auto local = [&] {
    auto c = Client::openUnix(path);
    if (!c) throw std::runtime_error("no connection to " + path);
    return std::move(*c);
  };
  auto noToken = local().request(get(kStatus));
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 401);
  EXPECT_EQ(answer(local().request(get(kStatus, bearer())))["state"], "disconnected");
  EXPECT_EQ(answer(local().request(
                post(kImport, importBody("office.conf", kConfigA), bearer())))["configName"],
            "office");
  EXPECT_EQ(answer(local().request(post(kConnect, "", bearer())))["state"], "connected");
  // The same daemon on TCP.
  EXPECT_EQ(answer(daemon.request(get(kStatus, bearer())))["state"], "connected");
  auto watcher = local();
  auto stream = watcher.request(get(kEvents, bearer()));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 200);

  daemon.stop();
  const std::string who = "from uid " + std::to_string(::geteuid()) + " gid " +
                          std::to_string(::getegid()) + " pid " + std::to_string(::getpid());
  std::vector<std::string> changes;
  for (const auto& line : messages(daemon.process())) {
    if (line.rfind("control: ", 0) == 0) changes.push_back(line);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "control: POST " + std::string(kImport) + " " + who,
                         "control: POST " + std::string(kConnect) + " " + who,
                     }));
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket file outlived the daemon";
}

TEST(DaemonControlSocket, AFileInTheWayIsRefusedAtStart) {
  TempDir scratch;
  const std::string path = scratch.path() + "/control.sock";
  std::ofstream(path) << "not a socket";
  DaemonProcess p({"--token", kToken, "--state-dir", scratch.path() + "/s", "--port",
                   std::to_string(freePort()), "--control-socket", path},
                  kHelper);
  EXPECT_EQ(p.wait(), 1);
  const auto m = messages(p);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "listen unix " + path + ": a file that is not a socket is in the way");
  EXPECT_EQ(readFile(path), "not a socket");
}

}  // namespace
