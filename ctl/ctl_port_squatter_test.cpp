// The real vantelmoorctl binary against a port squatter: another user's
// process listening on 127.0.0.1 where the daemon should be. Whatever it does
// with its sockets (keep listening, close its listener right after accept()
// so that no listening row shows its uid any more, never accept at all),
// the token must never reach it: vantelmoorctl ends with exit status 3 and
// one line saying why. The squatter runs as nobody, so the tests need root.
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testing/ctl_process.h"

namespace {

using namespace vantelmoor::ctl::testing;

constexpr uid_t kNobody = 65534;

enum class Squat {
  kKeepListener,  // accepts and keeps listening
  kDropListener,  // closes its listening socket right after accept()
  kNeverAccepts,  // leaves the connection in its queue until told
};

// Reads what the connection brings until the end of a request's header or
// until the client closes it; async-signal-safe calls only (runs in a
// forked child).
void readRequest(int fd, int report) {
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    if (::write(report, buf, static_cast<std::size_t>(n)) != n) return;
  }
}

// The squatter: a child process as nobody on 127.0.0.1:port. It writes "r"
// on its report pipe once it listens, then every byte it receives from a
// client; the pipe's end says it is done. For kNeverAccepts it accepts only
// once a byte arrives on its control pipe.
class Squatter {
 public:
  Squatter(Squat how, int port) : how_(how) {
    int report[2], control[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(control[1]);
      run(how, port, report[1], control[0]);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(control[0]);
    report_.reset(report[0]);
    control_.reset(control[1]);
    char ready = 0;
    pollfd p{report_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kGuard / 1ms)) <= 0 ||
        ::read(report_.get(), &ready, 1) != 1 || ready != 'r') {
      throw std::runtime_error("the squatter did not start listening");
    }
  }
  ~Squatter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Everything the squatter received, once it is done.
  std::string received() {
    if (how_ == Squat::kNeverAccepts) {
      const char go = 'g';
      (void)::write(control_.get(), &go, 1);
    }
    std::string got;
    char buf[4096];
    pollfd p{report_.get(), POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(kGuard / 1ms)) > 0) {
      const ssize_t n = ::read(report_.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  static void run(Squat how, int port, int report, int control) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      return;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0 || ::write(report, "r", 1) != 1) {
      return;
    }
    if (how == Squat::kNeverAccepts) {
      char go = 0;
      if (::read(control, &go, 1) != 1) return;
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;  // the client's connection is gone
    }
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    if (how == Squat::kDropListener) ::close(listener);
    readRequest(conn, report);
  }

  Squat how_;
  pid_t pid_ = -1;
  Fd report_, control_;
};

TEST(CtlPortSquatter, TheTokenNeverReachesAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "the squatter runs as nobody, which needs root";
  TempDir dir;
  const std::string tokenFile = dir.path() + "/token";
  std::ofstream(tokenFile) << kToken << "\n";
  struct TestCase {
    Squat how;
    int rounds;
    std::vector<std::string> args;
    std::vector<std::string> errorParts;
  };
  const std::string servedByNobody = "it is served by uid " + std::to_string(kNobody) +
                                     ", not by the daemon's user; the token was not sent";
  const std::vector<TestCase> cases = {
      {Squat::kKeepListener, 5, {"status"}, {servedByNobody}},
      {Squat::kDropListener, 20, {"status"}, {servedByNobody}},
      {Squat::kDropListener, 5, {"watch"}, {servedByNobody}},
      {Squat::kDropListener, 5, {"connect", "--wait", "5"}, {servedByNobody}},
      {Squat::kNeverAccepts,
       2,
       {"status", "--timeout", "0.3"},
       {"cannot tell who serves it", "the token was not sent", "control socket",
        "/run/vantelmoor/control.sock"}},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      const int port = freePort();
      Squatter squatter(c.how, port);
      std::vector<std::string> args = {"--port", std::to_string(port)};
      args.insert(args.end(), c.args.begin(), c.args.end());
      CtlProcess ctl(args, {"VANTELMOOR_TOKEN_FILE=" + tokenFile});
      const int code = ctl.finish();
      const std::string got = squatter.received();
      const std::string what = c.args[0] + " round " + std::to_string(round);
      EXPECT_EQ(got.find(kToken), std::string::npos) << what << ": the squatter got " << got;
      EXPECT_EQ(code, 3) << what << ": " << ctl.err();
      EXPECT_TRUE(ctl.out().empty()) << what << ": " << ctl.out();
      EXPECT_EQ(ctl.err().find('\n'), ctl.err().size() - 1) << what << ": " << ctl.err();
      for (const auto& part : c.errorParts) {
        EXPECT_NE(ctl.err().find(part), std::string::npos) << what << ": " << ctl.err();
      }
    }
  }
}

}  // namespace
