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

#include "testing/connection_churn.h"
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

// 256 connections without the token are kept, each safe from newcomers
// for a second; newcomers beyond them wait in a queue of 1,024 whose oldest
// is closed for each new one.
TEST(DaemonLimits, AtMost256ConnectionsWithoutTheTokenAreKeptAndNewcomersQueueBriefly) {
  constexpr int kKept = 256;
  constexpr int kBrief = 1024;
  constexpr int kPushedOut = 44;
  constexpr int kClients = kKept + kBrief + kPushedOut;
  if (!allowDescriptors(kClients + 100)) GTEST_SKIP() << "descriptor limit too low";
  TempDir scratch;
  RunningDaemon daemon(withHelper(scratch));
  // Connections that begin a header and wait (each well inside the 5 s
  // header time).
  const auto t0 = ClockType::now();
  std::vector<Client> waiting;
  for (int i = 0; i < kClients; ++i) {
    waiting.push_back(daemon.connect());
    ASSERT_TRUE(waiting.back().send(kPartial));
  }
  // The oldest of the queue made room for the last ones.
  for (int i = kKept; i < kKept + kPushedOut; ++i) EXPECT_TRUE(waiting[i].waitClosed()) << i;
  for (int i = kKept + kPushedOut; i < kClients; ++i) {
    EXPECT_FALSE(closedNow(waiting[i])) << i;
  }
  // A kept connection a second old may make room too, so the kept ones are
  // certain to be open only while none is that old.
  if (ClockType::now() - t0 < 1s) {
    for (int i = 0; i < kKept; ++i) EXPECT_FALSE(closedNow(waiting[i])) << i;
  }
  // Kept and queued connections alike finish their header with the token
  // and are served.
  for (int i : {kKept - 1, kClients - 1}) {
    auto r = waiting[i].request(std::string("Authorization: ") + bearer() + "\r\n\r\n");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  waiting.clear();
  daemon.stop();
  bool reported = false;
  for (const auto& line : messages(daemon.process())) {
    reported = reported || line.rfind(
                               "tcp: more than 256 connections without the token within "
                               "a second; closed ",
                               0) == 0;
  }
  EXPECT_TRUE(reported) << "no line about the connections closed";
}

// Clients that connect and take their time with the header, while another
// client churns connections without the token on the TCP port: none of
// them is pushed out. Each one's header is finished only after the churn
// has made 1,000 more connections (more than the daemon keeps waiting).
TEST(DaemonLimits, ChurnOnTheTcpPortPushesOutNoControlSocketClientStillSendingItsHeader) {
  if (!allowDescriptors(2000)) GTEST_SKIP() << "descriptor limit too low";
  TempDir scratch;
  const std::string path = scratch.path() + "/control.sock";
  RunningDaemon daemon(withHelper(scratch, {"--control-socket", path}));
  ASSERT_TRUE(daemon.process().waitForLine("listening on unix:" + path));
  // Each churn thread keeps 200 connections with a header begun: together
  // more than the daemon keeps, all of them younger than a second.
  ConnectionChurn churn(daemon.port(), ChurnOptions{2, 200});
  ASSERT_TRUE(churn.waitFor(1000));
  constexpr int kProbes = 12;
  int served = 0;
  for (int i = 0; i < kProbes; ++i) {
    auto c = Client::openUnix(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(kPartial));
    ASSERT_TRUE(churn.waitFor(churn.made() + 1000));
    auto r = c->request(std::string("Authorization: ") + bearer() + "\r\n\r\n");
    if (r && r->status == 200) ++served;
  }
  const auto made = churn.made();
  churn.stop();
  std::printf("churn: %llu connections on the TCP port; control socket clients served: %d of %d\n",
              static_cast<unsigned long long>(made), served, kProbes);
  EXPECT_EQ(served, kProbes) << "control socket clients pushed out by " << made
                             << " connections on the TCP port";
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

namespace {

// A second daemon given the same --control-socket: refused at start while
// the first listens there, and the first daemon's socket keeps working;
// once the first has gone, its stale file is replaced as before.
TEST(DaemonControlSocket, ASecondDaemonOnTheSameSocketIsRefusedAndTheFirstStaysReachable) {
  TempDir scratch;
  const std::string path = scratch.path() + "/control.sock";
  RunningDaemon first(withHelper(scratch, {"--control-socket", path}));
  ASSERT_TRUE(first.process().waitForLine("listening on unix:" + path));
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);

  DaemonProcess second({"--token", kToken, "--state-dir", scratch.path() + "/second", "--port",
                        std::to_string(freePort()), "--control-socket", path},
                       kHelper);
  EXPECT_EQ(second.wait(), 1);
  const auto m = messages(second);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "listen unix " + path +
                          ": another process is listening on this socket (is another "
                          "vantelmoor-daemon running?); stop it or choose another "
                          "--control-socket");
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the second daemon removed the socket";
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto c = Client::openUnix(path);
  ASSERT_TRUE(c) << "the first daemon is unreachable on its socket";
  EXPECT_EQ(answer(c->request(get(kStatus, bearer())))["state"], "disconnected");
  first.stop();
  EXPECT_NE(::lstat(path.c_str(), &after), 0) << "the socket file outlived the daemon";
}

// A daemon removes its socket file at exit only while it is its own: one
// that another process put at the path meanwhile stays.
TEST(DaemonControlSocket, AtExitASocketFileThatIsNoLongerOursStays) {
  TempDir scratch;
  const std::string path = scratch.path() + "/control.sock";
  RunningDaemon daemon(withHelper(scratch, {"--control-socket", path}));
  ASSERT_TRUE(daemon.process().waitForLine("listening on unix:" + path));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  Fd other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other.get(), 1), 0);
  daemon.stop();
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "the daemon removed another process's socket";
  EXPECT_TRUE(Client::openUnix(path)) << "the other process's socket no longer answers";
}

}  // namespace
