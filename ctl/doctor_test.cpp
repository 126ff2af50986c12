// vantelmoorctl doctor against a real daemon with the substitute helper,
// the machine's places replaced by files of the test, and a DNS responder
// on a loopback port: all ok, then one fault at a time, each of which must
// fail its own check and no other.
#include "doctor.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/unique_fd.h"
#include "ctl.h"
#include "testing/daemon_process.h"

namespace vantelmoor::ctl {
namespace {

using namespace vantelmoor::daemon::processtest;
namespace fs = std::filesystem;

constexpr const char* kHelper = SUBSTITUTE_HELPER_PATH;

// A UDP socket on 127.0.0.1. Answering: a thread sends back every query with
// the response bit set until the responder is destroyed. Silent: it only
// receives.
class DnsResponder {
 public:
  // Binding with port 0 lets the kernel choose a free port, and getsockname then overwrites the
  // address with the one it chose, so two responders in one test cannot collide.
  explicit DnsResponder(bool answering) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("dns responder socket");
    }
    port_ = ntohs(a.sin_port);
    // The thread starts last, once the socket and the stop pipe it polls are ready. Without the
    // thread the socket stays bound, so queries are received by the kernel and left unanswered
    // rather than refused, and the asker has to wait out its own timeout.
    if (answering) thread_ = std::thread([this] { serve(); });
  }
  // Closing the write end is the stop signal: the poll in serve() wakes on the hang-up of the read
  // end. The read end is closed only after the join, so the thread never polls a descriptor number
  // that is already closed.
  ~DnsResponder() {
    ::close(stop_[1]);
    if (thread_.joinable()) thread_.join();
    ::close(stop_[0]);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // Nothing is ever written to the pipe. POLLHUP is reported even though only POLLIN was
      // requested, so the test is for any event at all.
      if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
      unsigned char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A DNS header is 12 bytes; anything shorter is dropped. The same comparison covers a failed
      // receive, where n is -1.
      if (n < 12) continue;
      // The top bit of the third byte marks a response. The id and the question go back unchanged,
      // so a query whose flags byte is 0x01 returns with 0x81 and still matches what was asked.
      buf[2] |= 0x80;
      ::sendto(fd_.get(), buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    }
  }

  Fd fd_;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Fault {
  const char* name;
  std::vector<std::string> failing;  // the checks that must fail, in order
};

// A Unix stream socket bound at `path`, listening or not.
common::UniqueFd unixSocketAt(const std::string& path, bool listening) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() writes no terminator. The zeroed struct supplies it, because at most one byte less than
  // the array is copied.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A bound socket that does not listen refuses connections although its file exists.
  if (listening) EXPECT_EQ(::listen(fd.get(), 1), 0);
  // The caller owns the descriptor. Closing it ends the listening but leaves the socket file on
  // disk, which the stopped-resolved case depends on.
  return fd;
}

class Doctor : public ::testing::Test {
 protected:
  // Builds the healthy state on disk that system() and command() point at. The token file gets
  // mode 0600 because a file others can read fails the token file check.
  Doctor() {
    fs::create_directories(dir_.path() + "/module");
    fs::create_directories(dir_.path() + "/bin");
    std::ofstream(tokenFile()) << kToken << "\n";
    ::chmod(tokenFile().c_str(), 0600);
    std::ofstream(dir_.path() + "/resolv.conf") << "nameserver 192.0.2.53\n";
  }

  std::string tokenFile() const { return dir_.path() + "/token"; }

  // Every place in order: the module loaded, a tun device (any character
  // device does), a plain resolv.conf, nothing on PATH.
  DoctorSystem system() const {
    DoctorSystem s;
    s.wireguardModule = dir_.path() + "/module";
    s.tunDevice = "/dev/null";
    // Never created, so by default no systemd-resolved is found and DNS management has to pass on
    // the plain resolv.conf alone.
    s.resolvedSocket = dir_.path() + "/no-resolved";
    s.resolvConf = dir_.path() + "/resolv.conf";
    s.path = dir_.path() + "/bin";
    s.root = false;
    return s;
  }

  // hostPath decides whether the daemon has a working helper: the substitute for a healthy one, a
  // path that does not exist for the fault.
  DaemonOptions daemonWith(const std::string& hostPath) const {
    DaemonOptions o;
    o.hostPath = hostPath;
    o.env = {"VANTELMOOR_SUBSTITUTE_STATE_DIR=" + dir_.path() + "/helper-state"};
    return o;
  }

  CtlCommand command(int port, const std::string& dns) const {
    CtlCommand c;
    c.command = Subcommand::kDoctor;
    c.tokenFile = tokenFile();
    c.port = static_cast<std::uint16_t>(port);
    c.dns = dns;
    return c;
  }

  // Keeps the order in which the checks ran, so comparing with an expected list also verifies the
  // order, as with daemon before helper.
  static std::vector<std::string> failing(const std::vector<DoctorCheck>& checks) {
    std::vector<std::string> names;
    for (const auto& c : checks) {
      if (!c.ok) names.push_back(c.name);
    }
    return names;
  }

  // Only text for a failed expectation; the format that runDoctor prints is tested separately.
  static std::string lines(const std::vector<DoctorCheck>& checks) {
    std::string text;
    for (const auto& c : checks)
      text += (c.ok ? "ok   " : "FAIL ") + c.name + ": " + c.detail + "\n";
    return text;
  }

  TempDir dir_;
};

TEST_F(Doctor, EverythingInPlaceIsOkLineByLine) {
  RunningDaemon d(daemonWith(kHelper));
  DnsResponder dns(true);
  std::ostringstream out;
  EXPECT_EQ(runDoctor(command(d.port(), dns.address()), system(), out), kExitOk) << out.str();
  const std::string text = out.str();
  for (const char* name : {"token file", "daemon", "helper", "wireguard runtime", "tun device",
                           "dns management", "kill switch", "dns proxy"}) {
    EXPECT_NE(text.find(std::string("ok    ") + name + ": "), std::string::npos) << name << text;
  }
  // Together with the eight names above, this rules out an extra check and a detail that spans
  // several lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
  EXPECT_NE(text.find("kernel module"), std::string::npos) << text;
  EXPECT_NE(text.find("plain "), std::string::npos) << text;
  // The token must not reach the output, even when its check succeeds.
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

// Runs a table of single changes to a healthy setup. The daemons, responders and listening socket
// are shared by all cases, while the DoctorSystem and CtlCommand are built anew for each one.
TEST_F(Doctor, EachFaultFailsItsOwnCheck) {
  RunningDaemon d(daemonWith(kHelper));
  RunningDaemon noHelper(daemonWith(dir_.path() + "/no-such-helper"));
  DnsResponder answering(true);
  DnsResponder silent(false);

  struct Case {
    const char* name;
    std::function<void(DoctorSystem&, CtlCommand&)> change;
    // Compared as a whole, so a check that fails in addition breaks the case too. An empty list
    // means the change must leave everything ok.
    std::vector<std::string> failing;
  };
  const std::string userspaceGo = dir_.path() + "/bin/wireguard-go";
  const std::string answeringResolved = dir_.path() + "/resolved.sock";
  // Held in a variable for the whole loop: as a temporary it would be closed at once, and the
  // answering case would find nobody listening.
  const auto resolvedListening = unixSocketAt(answeringResolved, true);
  const std::vector<Case> cases = {
      {"token file readable by others",
       [&](DoctorSystem&, CtlCommand& c) { ::chmod(c.tokenFile.c_str(), 0644); },
       {"token file"}},
      {"wrong token",
       [&](DoctorSystem&, CtlCommand& c) {
         // A second file with correct permissions, so the token file check still passes and only
         // the content is wrong. The helper check fails along with the daemon check, as it also
         // does when no daemon runs.
         c.tokenFile = dir_.path() + "/wrong";
         std::ofstream(c.tokenFile) << "not-the-token\n";
         ::chmod(c.tokenFile.c_str(), 0600);
       },
       {"daemon", "helper"}},
      {"no daemon",
       [&](DoctorSystem&, CtlCommand& c) { c.port = static_cast<std::uint16_t>(freePort()); },
       {"daemon", "helper"}},
      {"daemon without its helper",
       [&](DoctorSystem&, CtlCommand& c) { c.port = static_cast<std::uint16_t>(noHelper.port()); },
       {"helper"}},
      {"no kernel module, no wireguard-go",
       [&](DoctorSystem& s, CtlCommand&) { s.wireguardModule = dir_.path() + "/none"; },
       {"wireguard runtime"}},
      {"wireguard-go without a tun device",
       [&](DoctorSystem& s, CtlCommand&) {
         s.wireguardModule = dir_.path() + "/none";
         s.tunDevice = dir_.path() + "/no-tun";
         // An executable wireguard-go on the searched path satisfies the runtime check without the
         // module, which leaves the missing tun device as the one failure.
         std::ofstream(userspaceGo) << "#!/bin/sh\n";
         ::chmod(userspaceGo.c_str(), 0755);
       },
       {"tun device"}},
      {"resolv.conf a link of another program",
       [&](DoctorSystem& s, CtlCommand&) {
         // The link's target is not the networkManagerResolvConf of this case. Link names differ
         // between cases because create_symlink throws on an existing name and the loop does not
         // remove these links.
         s.resolvConf = dir_.path() + "/resolv-link";
         fs::create_symlink(dir_.path() + "/resolv.conf", s.resolvConf);
       },
       {"dns management"}},
      {"resolvconf is systemd-resolved's link to resolvectl, resolved stopped",
       [&](DoctorSystem& s, CtlCommand&) {
         std::ofstream(dir_.path() + "/bin/resolvectl") << "#!/bin/sh\nexit 1\n";
         ::chmod((dir_.path() + "/bin/resolvectl").c_str(), 0755);
         // The relative target resolves inside bin, next to the script. Finding a resolvconf on
         // the path must not be enough when it is really resolvectl.
         fs::create_symlink("resolvectl", dir_.path() + "/bin/resolvconf");
         s.resolvConf = dir_.path() + "/resolv-stub-link";
         fs::create_symlink(dir_.path() + "/resolv.conf", s.resolvConf);
       },
       {"dns management"}},
      {"systemd-resolved stopped, its socket file left behind",
       [&](DoctorSystem& s, CtlCommand&) {
         s.resolvedSocket = dir_.path() + "/resolved-stopped.sock";
         // The returned descriptor is a temporary, destroyed at the end of this statement.
         unixSocketAt(s.resolvedSocket, false);  // closed again: nothing listens
         s.resolvConf = dir_.path() + "/resolv-stopped-link";
         fs::create_symlink(dir_.path() + "/resolv.conf", s.resolvConf);
       },
       {"dns management"}},
      {"systemd-resolved answering (resolv.conf its link)",
       [&](DoctorSystem& s, CtlCommand&) {
         s.resolvedSocket = answeringResolved;
         s.resolvConf = dir_.path() + "/resolv-resolved-link";
         fs::create_symlink(dir_.path() + "/resolv.conf", s.resolvConf);
       },
       {}},
      {"resolv.conf a link to NetworkManager's file",
       [&](DoctorSystem& s, CtlCommand&) {
         // Names the very file the link leads to, so the same kind of link that fails above is
         // accepted here.
         s.networkManagerResolvConf = dir_.path() + "/resolv.conf";
         s.resolvConf = dir_.path() + "/resolv-nm-link";
         fs::create_symlink(dir_.path() + "/resolv.conf", s.resolvConf);
       },
       {}},
      {"no DNS proxy answers",
       [&](DoctorSystem& s, CtlCommand& c) {
         c.dns = silent.address();
         // This case really waits for the timeout, so it replaces the long one set in the loop.
         s.timeout = std::chrono::milliseconds(500);
       },
       {"dns proxy"}},
      {"a DNS address that is none",
       [&](DoctorSystem&, CtlCommand& c) { c.dns = "localhost:53"; },
       {"dns proxy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorSystem s = system();
    // Generous, so that a slow machine does not turn a healthy check into a failure.
    s.timeout = std::chrono::milliseconds(10000);
    CtlCommand cmd = command(d.port(), answering.address());
    ::chmod(tokenFile().c_str(), 0600);
    std::error_code ec;
    // Undoes what earlier cases left in the shared directory, as the chmod above does for the
    // token file. This has to come before change(), which may create the same files again. The
    // error_code overload keeps a failed removal from throwing.
    fs::remove(userspaceGo, ec);
    for (const char* tool : {"/bin/resolvconf", "/bin/resolvectl"})
      fs::remove(dir_.path() + tool, ec);
    c.change(s, cmd);
    const auto checks = runDoctorChecks(cmd, s);
    EXPECT_EQ(failing(checks), c.failing) << lines(checks);
    // Every failing check must also explain itself, in a detail that contains a semicolon.
    for (const auto& check : checks) {
      if (!check.ok) EXPECT_NE(check.detail.find(';'), std::string::npos) << check.detail;
    }
  }
}

// Goes through runCtl with its argument and environment handling. A missing token file has to show
// up as a failed check on out, with the daemon check still run, and not as an early error on err.
TEST_F(Doctor, TheCommandLineRunsItWithoutAReadableToken) {
  std::istringstream in;
  std::ostringstream out, err;
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "VANTELMOOR_TOKEN_FILE") return dir_.path() + "/missing";
    if (name == "VANTELMOOR_PORT") return std::to_string(freePort());
    return std::nullopt;
  };
  EXPECT_EQ(runCtl({"doctor", "--dns", "127.0.0.1:1"}, env, in, out, err), kExitRefused);
  EXPECT_NE(out.str().find("FAIL  token file: "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("FAIL  daemon: "), std::string::npos) << out.str();
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace vantelmoor::ctl
