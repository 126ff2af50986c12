// The real vantelmoor-daemon as systemd runs it: the token from a file
// (--token-file) or from a credential ($CREDENTIALS_DIRECTORY/token), and
// the READY=1 / STOPPING=1 notices on $NOTIFY_SOCKET. Ordering comes from
// the notices and log lines themselves; the only time limits are hang guards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/daemon_process.h"

namespace {

using namespace vantelmoor::daemon::processtest;

constexpr const char* kHelper = SUBSTITUTE_HELPER_PATH;

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// GET /healthz with the given token on a daemon's port: the status code.
int healthStatus(RunningDaemon& d, const std::string& token) {
  auto r = d.request("GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                     "\r\nConnection: close\r\n\r\n");
  return r ? r->status : -1;
}

// --------------------------------------------------------------------------
// Token files: every refusal ends the start with status 1 and one fatal
// line that names the file (and the mode where it is the cause).

struct RefusalCase {
  const char* what;
  std::string content;                                     // written unless empty and noFile
  mode_t mode;                                             // of the token file
  bool noFile;                                             // the path does not exist
  bool alsoToken;                                          // --token given as well
  std::function<std::string(const std::string&)> message;  // from the file's path
};

TEST(DaemonTokenFile, RefusalsExitOneWithTheReason) {
  const auto unsendable = [](const std::string& p) {
    return "token file " + p +
           ": the token must be printable ASCII without spaces (what an Authorization: Bearer "
           "header can carry)";
  };
  const std::vector<RefusalCase> cases = {
      {"readable by others", "secret\n", 0644, false, false,
       [](const std::string& p) {
         return "token file " + p +
                ": mode 0644 gives access to other users; allowed are read and write for the "
                "owner and read for the group (e.g. chmod 0640)";
       }},
      {"writable by the group", "secret\n", 0660, false, false,
       [](const std::string& p) {
         return "token file " + p +
                ": mode 0660 gives access to other users; allowed are read and write for the "
                "owner and read for the group (e.g. chmod 0640)";
       }},
      {"writable by others only", "secret\n", 0602, false, false,
       [](const std::string& p) {
         return "token file " + p +
                ": mode 0602 gives access to other users; allowed are read and write for the "
                "owner and read for the group (e.g. chmod 0640)";
       }},
      {"empty", "", 0600, false, false,
       [](const std::string& p) { return "token file " + p + ": the token is empty"; }},
      {"white space only", " \t\r\n\n", 0600, false, false,
       [](const std::string& p) { return "token file " + p + ": the token is empty"; }},
      {"missing", "", 0600, true, false,
       [](const std::string& p) { return "token file " + p + ": No such file or directory"; }},
      {"too large", std::string(5000, 'a'), 0600, false, false,
       [](const std::string& p) { return "token file " + p + ": larger than 4096 bytes"; }},
      {"non-breaking spaces only", "\xC2\xA0\xC2\xA0\n", 0600, false, false, unsendable},
      {"a line feed inside", "sec\nret\n", 0600, false, false, unsendable},
      {"a NUL inside", std::string("sec\0ret\n", 8), 0600, false, false, unsendable},
      {"a space inside", "sec ret", 0600, false, false, unsendable},
      {"an escape inside", "sec\x1bret", 0600, false, false, unsendable},
      {"a non-ASCII letter",
       "s\xC3\xA9"
       "cret",
       0600, false, false, unsendable},
      {"both flags", "secret\n", 0600, false, true,
       [](const std::string&) {
         return std::string("both --token and --token-file given; use one of them");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.path() + "/token";
    if (!c.noFile) writeFile(path, c.content, c.mode);
    std::vector<std::string> args = {"--token-file", path, "--state-dir", dir.path() + "/s"};
    if (c.alsoToken) args.insert(args.begin(), {"--token", kToken});
    DaemonProcess p(args, kHelper);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(messages(p), std::vector<std::string>{c.message(path)});
  }
}

TEST(DaemonTokenFile, DirectoryIsRefused) {
  TempDir dir;
  DaemonProcess p({"--token-file", dir.path(), "--state-dir", dir.path() + "/s"}, kHelper);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(messages(p),
            std::vector<std::string>{"token file " + dir.path() + ": not a regular file"});
}

// A file owned by another user than root and the daemon's own is refused
// even with a strict mode. Needs root to hand the file to another user.
TEST(DaemonTokenFile, ForeignOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  TempDir dir;
  const std::string path = dir.path() + "/token";
  writeFile(path, "secret\n", 0600);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  DaemonProcess p({"--token-file", path, "--state-dir", dir.path() + "/s"}, kHelper);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(messages(p),
            std::vector<std::string>{"token file " + path +
                                     ": owned by uid 65534 (mode 0600), must be owned by root "
                                     "or by the daemon's user (uid 0)"});
}

// Accepted modes, white space around the token dropped: the token inside
// is the one the control API asks for, and nothing else is.
TEST(DaemonTokenFile, AcceptedModesServeWithTheTrimmedToken) {
  for (mode_t mode : {0600, 0640, 0400, 0440}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.path() + "/token";
    writeFile(path, std::string("  \t") + kToken + " \r\n\n", mode);
    DaemonOptions o;
    o.hostPath = kHelper;
    o.tokenArgs = {"--token-file", path};
    RunningDaemon d(o);
    EXPECT_EQ(healthStatus(d, kToken), 200);
    EXPECT_EQ(healthStatus(d, std::string(kToken).substr(1)), 401);
    d.stop();
  }
}

// Under systemd, LoadCredential=token:... puts the file into
// $CREDENTIALS_DIRECTORY; without flags the daemon reads it there, with the
// same checks. A --token flag wins over the credential.
TEST(DaemonTokenFile, CredentialsDirectory) {
  TempDir creds;
  const std::string path = creds.path() + "/token";
  writeFile(path, std::string(kToken) + "\n", 0400);
  {
    DaemonOptions o;
    o.hostPath = kHelper;
    o.tokenArgs = {};
    o.env = {"CREDENTIALS_DIRECTORY=" + creds.path()};
    RunningDaemon d(o);
    EXPECT_EQ(healthStatus(d, kToken), 200);
    d.stop();
  }
  {
    DaemonOptions o;
    o.hostPath = kHelper;
    o.tokenArgs = {"--token", "other-token"};
    o.env = {"CREDENTIALS_DIRECTORY=" + creds.path()};
    RunningDaemon d(o);
    EXPECT_EQ(healthStatus(d, "other-token"), 200);
    EXPECT_EQ(healthStatus(d, kToken), 401);
    d.stop();
  }
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  DaemonProcess refused({"--state-dir", creds.path() + "/s"}, kHelper,
                        {"CREDENTIALS_DIRECTORY=" + creds.path()});
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(messages(refused),
            std::vector<std::string>{
                "token file " + path +
                ": mode 0604 gives access to other users; allowed are read and write for the "
                "owner and read for the group (e.g. chmod 0640)"});

  // A credentials directory without a token is no token at all.
  TempDir empty;
  DaemonProcess missing({"--state-dir", empty.path() + "/s"}, kHelper,
                        {"CREDENTIALS_DIRECTORY=" + empty.path()});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(messages(missing), std::vector<std::string>{"missing --token"});
}

// --------------------------------------------------------------------------
// sd_notify

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd_.get() < 0) throw std::runtime_error("socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("bind failed");
    }
  }
  const std::string& path() const { return path_; }

  // The next notice, or none when none came within the hang guard.
  std::optional<std::string> next() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) != 1) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Whether a notice is waiting right now.
  bool pending() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  std::string path_;
  Fd fd_;
};

TEST(DaemonNotify, ReadyOnceAcceptingAndStoppingOnSigterm) {
  TempDir dir;
  NotifySocket notices(dir.path() + "/notify");
  const int port = freePort();
  DaemonProcess p(
      {"--port", std::to_string(port), "--token", kToken, "--state-dir", dir.path() + "/state"},
      kHelper, {"NOTIFY_SOCKET=" + notices.path()});
  ASSERT_EQ(notices.next(), std::optional<std::string>("READY=1"));
  // READY=1 promises a listening socket: the first attempt connects and is
  // answered.
  auto c = Client::open(port);
  ASSERT_TRUE(c.has_value());
  auto r = c->request("GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      std::string(kToken) + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(notices.pending());

  p.signal(SIGTERM);
  EXPECT_EQ(notices.next(), std::optional<std::string>("STOPPING=1"));
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(notices.pending());
}

// A daemon that cannot listen never says it is ready.
TEST(DaemonNotify, NoReadyWhenListeningFails) {
  TempDir dir;
  NotifySocket notices(dir.path() + "/notify");
  Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  DaemonProcess p({"--port", std::to_string(ntohs(addr.sin_port)), "--token", kToken, "--state-dir",
                   dir.path() + "/state"},
                  kHelper, {"NOTIFY_SOCKET=" + notices.path()});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_FALSE(notices.pending());
}

}  // namespace
