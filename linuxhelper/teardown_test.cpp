// Taking a tunnel down against the real kernel, in a network namespace of
// each test's own (root and /dev/net/tun; skipped without them): the
// nftables tables that are there go and nothing else; a userspace server's
// TUN device goes by stopping the server, and by RTM_DELLINK when the
// server does not stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host.h"
#include "link_watch.h"
#include "nft_batch.h"
#include "tunnel_up.h"

namespace vantelmoor::linuxhelper {
namespace {

constexpr std::string_view kSkipPrefix = "skip: ";

// Runs `body` in a child process in a new network namespace and returns
// what it returned ("skip: WHY" when the namespace cannot be had). The
// child's own namespace keeps the test's links and tables away from the
// host's and from the other tests.
std::string inNetworkNamespace(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return std::string(kSkipPrefix) + "needs root for a network namespace";
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    const std::string out = ::unshare(CLONE_NEWNET) == 0
                                ? body()
                                : std::string(kSkipPrefix) + "cannot make a network namespace";
    [[maybe_unused]] const auto n = ::write(pipeFds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (pid < 0 || !WIFEXITED(status)) return "the test's child did not finish";
  return out;
}

#define SKIP_OR_EXPECT_EQ(got, expected)                                                \
  do {                                                                                  \
    const std::string got_ = (got);                                                     \
    if (got_.starts_with(kSkipPrefix)) GTEST_SKIP() << got_.substr(kSkipPrefix.size()); \
    EXPECT_EQ(got_, expected);                                                          \
  } while (false)

bool tablePresent(const std::string& familyAndName) {
  return !runNftScript("list table " + familyAndName).has_value();
}

TEST(DeleteTables, RemovesThoseThatArePresentAndLeavesTheRest) {
  struct Row {
    std::vector<std::string> present;  // "FAMILY NAME" made before
    std::string left;                  // what is there after, in `all` order
  };
  const std::vector<std::string> all = {"ip wg-quick-t0", "ip6 wg-quick-t0", "inet vantelmoor",
                                        "ip other"};
  const std::vector<Row> rows = {
      {{}, ""},
      {{"ip wg-quick-t0"}, ""},
      {{"ip6 wg-quick-t0"}, ""},
      {{"ip wg-quick-t0", "ip6 wg-quick-t0", "inet vantelmoor"}, "inet vantelmoor;"},
      {{"ip wg-quick-t0", "ip other"}, "ip other;"},
  };
  for (const auto& r : rows) {
    const auto got = inNetworkNamespace([&] {
      for (const auto& t : r.present) {
        if (auto problem = runNftScript("add table " + t)) {
          return std::string(kSkipPrefix) + "nftables refused a table here: " + *problem;
        }
      }
      deleteDefaultRouteTables("t0");
      std::string left;
      for (const auto& t : all) {
        if (tablePresent(t)) left += t + ";";
      }
      return left;
    });
    SKIP_OR_EXPECT_EQ(got, r.left);
  }
}

TEST(DeleteTables, TheKillSwitchTableGoesAndAMissingOneIsNoError) {
  const auto got = inNetworkNamespace([] {
    std::string out;
    for (const bool installed : {true, false}) {
      if (installed) {
        if (auto problem = runNftScript("add table inet vantelmoor")) {
          return std::string(kSkipPrefix) + "nftables refused a table here: " + *problem;
        }
      }
      const auto problem = deleteTables({{"inet", "vantelmoor"}});
      out += (problem ? *problem : "ok") + (tablePresent("inet vantelmoor") ? " left;" : ";");
    }
    return out;
  });
  SKIP_OR_EXPECT_EQ(got, "ok;ok;");
}

// A stand-in for a userspace server: a child that holds a TUN device named
// `name` until it is killed (SIGTERM too, unless `ignoreTerm`) or the
// gate's write end closes (the gate: a pipe of the caller's).
struct TunServer {
  pid_t pid = -1;
  int index = 0;
};

std::optional<TunServer> startTunServer(const std::string& name, bool ignoreTerm,
                                        const int (&gate)[2]) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(gate[1]);
    if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const char made = fd >= 0 && ::ioctl(fd, TUNSETIFF, &request) == 0 ? 'y' : 'n';
    [[maybe_unused]] const auto w = ::write(ready[1], &made, 1);
    char c = 0;
    [[maybe_unused]] const auto r = ::read(gate[0], &c, 1);  // until the gate closes
    ::_exit(0);
  }
  ::close(ready[1]);
  char made = 'n';
  const bool answered = ::read(ready[0], &made, 1) == 1;
  ::close(ready[0]);
  if (pid < 0 || !answered || made != 'y') {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return std::nullopt;
  }
  return TunServer{pid, static_cast<int>(::if_nametoindex(name.c_str()))};
}

// How the server ended, once it has: "term", "kill" or "exit".
std::string endOf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "not a child";
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGTERM ? "term" : "kill";
  return "exit";
}

TEST(LinkWatch, SeesALinkGoAndGivesUpAtTheDeadline) {
  const auto got = inNetworkNamespace([] {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return std::string("pipe failed");
    auto server = startTunServer("vmwatch0", false, gate);
    if (!server) return std::string(kSkipPrefix) + "no TUN device here (/dev/net/tun)";
    auto opened = LinkWatch::open();
    auto* watch = std::get_if<LinkWatch>(&opened);
    if (watch == nullptr) return std::get<std::string>(opened);
    const auto soon = [] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    };
    std::string out = watch->awaitRemoval(server->index, soon()) ? "gone early;" : "kept;";
    ::close(gate[1]);  // the server lets its device go
    out += watch->awaitRemoval(server->index,
                               std::chrono::steady_clock::now() + std::chrono::seconds(30))
               ? "gone;"
               : "still there;";
    out += linkPresent(server->index) ? "present" : "absent";
    endOf(server->pid);
    return out;
  });
  SKIP_OR_EXPECT_EQ(got, "kept;gone;absent");
}

// The server is asked to stop with SIGTERM and its device goes with it; a
// server that ignores SIGTERM has its device deleted after the grace.
TEST(TeardownInterface, StopsTheUserspaceServerAndDeletesTheDeviceOfOneThatStaysUp) {
  for (const bool ignoreTerm : {false, true}) {
    const auto got = inNetworkNamespace([&] {
      int gate[2];
      if (::pipe2(gate, O_CLOEXEC) != 0) return std::string("pipe failed");
      auto server = startTunServer("vmdown0", ignoreTerm, gate);
      if (!server) return std::string(kSkipPrefix) + "no TUN device here (/dev/net/tun)";
      std::vector<UniqueFd> servers;
      servers.push_back(openPidFd(server->pid));
      HostEnvironment env;
      std::string notes;
      const auto problem = teardownInterface(env, "vmdown0", nullptr, false, servers, true, notes);
      std::string out = problem ? *problem : "ok";
      out += linkPresent(server->index) ? " present " : " absent ";
      ::close(gate[1]);  // a server still running ends now, with "exit"
      out += endOf(server->pid);
      return out;
    });
    SKIP_OR_EXPECT_EQ(got, ignoreTerm ? "ok absent exit" : "ok absent term");
  }
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
