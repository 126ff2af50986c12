// Helpers for tests that run the real vantelmoor-daemon binary and talk
// HTTP/1.1 to it over loopback sockets: the daemon as a child process with
// its standard error captured, a small blocking HTTP client, temporary
// directories, and waits on events the test can observe (log lines, files
// that appear, processes that end). The only time limits are hang guards
// (kGuard); none of them is a timing assertion.
//
// The including test target defines VANTELMOOR_DAEMON_PATH, the daemon's path.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "testing/temp_path.h"

#ifndef VANTELMOOR_DAEMON_PATH
#error "define VANTELMOOR_DAEMON_PATH as the vantelmoor-daemon binary's path"
#endif

extern char** environ;

namespace vantelmoor::daemon::processtest {

using namespace std::chrono_literals;
using ClockType = std::chrono::steady_clock;

inline constexpr const char* kDaemon = VANTELMOOR_DAEMON_PATH;
inline constexpr const char* kToken = "tok-7Qz9-very-secret";
// Hang guard for events that must happen; never a timing assertion.
inline constexpr auto kGuard = 30s;

// A numeric field of /proc/PID/status ("Threads", "VmRSS" in KiB, ...); -1
// when the process or the field is not there.
inline long procStatusValue(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

inline int remainingMs(ClockType::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ClockType::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A fresh directory under the system's temporary directory, removed with
// everything in it at destruction.
using testsupport::TempDir;

using Fd = common::UniqueFd;

// The daemon as a child process with its standard error captured. Inherited
// VANTELMOOR_* variables are dropped so that the outer environment cannot
// steer the daemon or its helper; hostPath becomes VANTELMOOR_HOST_PATH and
// env adds further "NAME=value" entries. Standard input and output are the
// null device. journal: $JOURNAL_STREAM names the captured standard error,
// as systemd names its journal stream, so lines carry their priority
// ("<3>" ...). A daemon that is still running at destruction is killed and
// reaped.
class DaemonProcess {
 public:
  DaemonProcess(const std::vector<std::string>& args, const std::string& hostPath,
                const std::vector<std::string>& env = {}, bool journal = false) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "VANTELMOOR_", 11) == 0) continue;
      if (journal && std::strncmp(*e, "JOURNAL_STREAM=", 15) == 0) continue;
      envStore.emplace_back(*e);
    }
    if (journal) {
      struct stat st {};
      if (::fstat(writeEnd.get(), &st) != 0) throw std::runtime_error("fstat failed");
      envStore.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                         std::to_string(st.st_ino));
    }
    envStore.push_back("VANTELMOOR_HOST_PATH=" + hostPath);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{kDaemon};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStore) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    const int rc = posix_spawn(&pid_, kDaemon, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    stderr_ = std::move(readEnd);
  }

  ~DaemonProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Signals the daemon unless it has been reaped already (its pid may be reused).
  void signal(int sig) {
    if (!exited_) ::kill(pid_, sig);
  }

  // Reads standard error until a complete line contains needle; false on
  // end of file or when the guard passes.
  bool waitForLine(const std::string& needle) {
    const auto deadline = ClockType::now() + kGuard;
    for (;;) {
      std::size_t start = 0;
      for (std::size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (text_.substr(start, nl - start).find(needle) != std::string::npos) return true;
      }
      if (!readSome(deadline)) return false;
    }
  }

  // Reads standard error to its end and reaps the process. Returns the exit
  // status, or 128 + the signal number, or -1 if the guard passed.
  int wait() {
    const auto deadline = ClockType::now() + kGuard;
    while (readSome(deadline)) {
    }
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 || ClockType::now() > deadline) return -1;
      // Standard error is closed, so the exit is imminent; wait for it.
      std::this_thread::sleep_for(1ms);
    }
  }

  const std::string& stderrText() const { return text_; }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text_.substr(start, nl - start));
    }
    return out;
  }

 private:
  bool readSome(ClockType::time_point deadline) {
    if (stderr_.get() < 0) return false;
    pollfd p{stderr_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, remainingMs(deadline));
    if (n <= 0) return false;
    char buf[4096];
    const ssize_t got = ::read(stderr_.get(), buf, sizeof buf);
    if (got <= 0) {
      stderr_.reset();
      return false;
    }
    text_.append(buf, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  Fd stderr_;
  std::string text_;
};

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // status line and headers, as received

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return &v;
    }
    return nullptr;
  }
};

// A minimal HTTP/1.1 client on a blocking socket with poll-based guards.
// The daemon always sends Content-Length, so that is all it understands.
class Client {
 public:
  static std::optional<Client> open(int port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return std::nullopt;
    }
    return Client(std::move(s));
  }

  // A connection to the daemon's Unix control socket.
  static std::optional<Client> openUnix(const std::string& path) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return std::nullopt;
    }
    return Client(std::move(s));
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(sock_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response; head: the request was HEAD (no body follows).
  std::optional<Reply> read(bool head = false) {
    const auto deadline = ClockType::now() + kGuard;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Reply r;
    r.raw = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    std::size_t lineEnd = r.raw.find("\r\n");
    const std::string statusLine = r.raw.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    for (std::size_t pos = lineEnd + 2; pos < end;) {
      const std::size_t e = r.raw.find("\r\n", pos);
      const std::string line = r.raw.substr(pos, e - pos);
      const auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    std::size_t length = 0;
    if (const std::string* cl = r.header("Content-Length")) length = std::stoul(*cl);
    if (head || r.status / 100 == 1) length = 0;
    while (pending_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  std::optional<Reply> request(std::string_view raw, bool head = false) {
    if (!send(raw)) return std::nullopt;
    return read(head);
  }

  // The socket, for polling several clients at once.
  int nativeHandle() const { return sock_.get(); }

  // True once the daemon has closed the connection (end of file or reset);
  // anything received before that is discarded.
  bool waitClosed() {
    const auto deadline = ClockType::now() + kGuard;
    pending_.clear();
    for (;;) {
      pollfd p{sock_.get(), POLLIN, 0};
      if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(sock_.get(), buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  explicit Client(Fd s) : sock_(std::move(s)) {}

  bool fill(ClockType::time_point deadline) {
    pollfd p{sock_.get(), POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    char buf[8192];
    const ssize_t n = ::recv(sock_.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  Fd sock_;
  std::string pending_;
};

// A loopback port that was free a moment ago (the caller retries if it was
// taken meanwhile).
inline int freePort() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A GET request, with an "Authorization" header when auth is not empty.
inline std::string get(std::string_view target, std::string_view auth = "") {
  std::string r = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!auth.empty()) r += "Authorization: " + std::string(auth) + "\r\n";
  return r + "\r\n";
}

// A POST request with a body and the right token.
inline std::string post(std::string_view target, std::string_view body, std::string_view auth) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + std::string(auth) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string bearer() { return std::string("Bearer ") + kToken; }

// True when text matches pattern character for character, where '#' in the
// pattern stands for any decimal digit. (Not std::regex: its headers warn
// under the sanitizer builds.)
inline bool fitsPattern(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = pattern[i] == '#' ? text[i] >= '0' && text[i] <= '9' : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// The log lines' messages, without their date and time prefix.
inline std::vector<std::string> messages(const DaemonProcess& p) {
  constexpr std::string_view kLogPrefix = "####/##/## ##:##:## ";
  std::vector<std::string> out;
  for (const auto& line : p.lines()) {
    const bool prefixed =
        fitsPattern(std::string_view(line).substr(0, kLogPrefix.size()), kLogPrefix);
    EXPECT_TRUE(prefixed) << line;
    out.push_back(prefixed ? line.substr(kLogPrefix.size()) : line);
  }
  return out;
}

// How a runningDaemon is started.
struct DaemonOptions {
  std::string hostPath;                                   // VANTELMOOR_HOST_PATH
  std::vector<std::string> env;                           // further "NAME=value" entries
  std::string stateDir;                                   // empty: <dir()>/state
  std::vector<std::string> tokenArgs{"--token", kToken};  // how the token is given
  std::vector<std::string> extraArgs;                     // after the other flags
  bool journal = false;  // standard error as the journal's stream (see DaemonProcess)
};

// A daemon that is listening on a free loopback port.
class RunningDaemon {
 public:
  explicit RunningDaemon(const std::string& hostPath) : RunningDaemon(withHost(hostPath)) {}

  explicit RunningDaemon(DaemonOptions options) : options_(std::move(options)) {
    if (options_.stateDir.empty()) options_.stateDir = dir_.path() + "/state";
    for (int attempt = 0; attempt < 5 && !proc_; ++attempt) {
      port_ = freePort();
      args_ = {"--port", std::to_string(port_)};
      args_.insert(args_.end(), options_.tokenArgs.begin(), options_.tokenArgs.end());
      args_.insert(args_.end(), {"--state-dir", options_.stateDir});
      args_.insert(args_.end(), options_.extraArgs.begin(), options_.extraArgs.end());
      auto p =
          std::make_unique<DaemonProcess>(args_, options_.hostPath, options_.env, options_.journal);
      if (!p->waitForLine("vantelmoor-daemon listening on 127.0.0.1:" + std::to_string(port_))) {
        // Another test took the free port between its pick and the bind:
        // pick another.
        if (p->stderrText().find("address already in use") != std::string::npos) continue;
        throw std::runtime_error("no listening line: " + p->stderrText());
      }
      // The line comes before the socket is opened: retry until it accepts,
      // unless the listen failed (the port was taken meanwhile).
      const auto deadline = ClockType::now() + kGuard;
      while (ClockType::now() < deadline) {
        if (Client::open(port_)) {
          proc_ = std::move(p);
          break;
        }
        if (waitpid(p->pid(), nullptr, WNOHANG) != 0) break;
        std::this_thread::sleep_for(2ms);
      }
    }
    if (!proc_) throw std::runtime_error("daemon did not start");
  }

  int port() const { return port_; }
  DaemonProcess& process() { return *proc_; }
  // A temporary directory that lives as long as this object.
  const std::string& dir() const { return dir_.path(); }
  const std::string& stateDir() const { return options_.stateDir; }
  // The arguments the daemon was started with, its program name left out.
  const std::vector<std::string>& args() const { return args_; }

  Client connect() {
    auto c = Client::open(port_);
    if (!c) throw std::runtime_error("connect failed");
    return std::move(*c);
  }

  // One request on a fresh connection.
  std::optional<Reply> request(std::string_view raw) { return connect().request(raw); }

  // Stops the daemon with SIGTERM and checks a clean exit.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    proc_->signal(SIGTERM);
    EXPECT_EQ(proc_->wait(), 0);
    EXPECT_EQ(proc_->stderrText().find(kToken), std::string::npos);
  }

 private:
  static DaemonOptions withHost(const std::string& hostPath) {
    DaemonOptions o;
    o.hostPath = hostPath;
    return o;
  }

  TempDir dir_;
  DaemonOptions options_;
  int port_ = 0;
  std::vector<std::string> args_;
  std::unique_ptr<DaemonProcess> proc_;
  bool stopped_ = false;
};

// Waits until path exists. A writer that renames a complete file into place
// is seen when the rename happens; false when the guard passes first.
inline bool waitForFile(const std::string& path) {
  const std::filesystem::path p(path);
  Fd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (in.get() < 0) return false;
  if (::inotify_add_watch(in.get(), p.parent_path().c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    return false;
  }
  const auto deadline = ClockType::now() + kGuard;
  for (;;) {
    // Checked after the watch exists, so an arrival in between is not missed.
    if (std::filesystem::exists(p)) return true;
    pollfd pf{in.get(), POLLIN, 0};
    if (::poll(&pf, 1, remainingMs(deadline)) <= 0) return false;
    alignas(inotify_event) char buf[4096];
    while (::read(in.get(), buf, sizeof buf) > 0) {
    }
  }
}

// The whole content of a file, or nullopt when it cannot be read.
inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The processes whose parent is pid, zombies included, found by scanning /proc.
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::stol(line.substr(5)) == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return out;
}

// The body of POST /v1/wireguard/config/import.
inline std::string importBody(const std::string& name, const std::string& content) {
  return nlohmann::json{{"name", name}, {"content", content}}.dump();
}

// The parsed JSON body of a 200 answer; checks that the token shows nowhere
// in it (status line, headers, body).
inline nlohmann::json answer(const std::optional<Reply>& r) {
  EXPECT_TRUE(r) << "no answer";
  if (!r) return nlohmann::json();
  EXPECT_EQ(r->status, 200) << r->raw << r->body;
  EXPECT_EQ(r->raw.find(kToken), std::string::npos);
  EXPECT_EQ(r->body.find(kToken), std::string::npos);
  nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r->body;
  return j.is_object() ? j : nlohmann::json();
}

// The members of a status record that these tests look at.
struct View {
  std::string state;
  bool configLoaded;
  nlohmann::json configName;
  nlohmann::json endpoint;
  nlohmann::json lastError;  // a string that ends in "..." is compared as a prefix
};

inline void expectRecord(const nlohmann::json& rec, const View& v) {
  EXPECT_EQ(rec.value("state", ""), v.state) << rec.dump();
  EXPECT_EQ(rec.value("configLoaded", !v.configLoaded), v.configLoaded) << rec.dump();
  EXPECT_EQ(rec["configName"], v.configName) << rec.dump();
  EXPECT_EQ(rec["endpoint"], v.endpoint) << rec.dump();
  if (v.lastError.is_string()) {
    std::string want = v.lastError;
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
      want.resize(want.size() - 3);
      ASSERT_TRUE(rec["lastError"].is_string()) << rec.dump();
      const std::string got = rec["lastError"];
      EXPECT_EQ(got.rfind(want, 0), 0u) << got;
      EXPECT_GT(got.size(), want.size()) << "no system error text: " << got;
      return;
    }
  }
  EXPECT_EQ(rec["lastError"], v.lastError) << rec.dump();
}

// A daemon without a helper (its host path names a file that does not
// exist), started before each test and stopped after it.
class DaemonWithoutHelper : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.emplace(missingHelper_.path() + "/VantelmoorNetworkHost"); }
  void TearDown() override {
    daemon_->stop();
    daemon_.reset();
  }
  TempDir missingHelper_;
  std::optional<RunningDaemon> daemon_;
};

// --------------------------------------------------------------------------
// What the process tests share: the routes, the stored file and its texts,
// two configurations in stored form.

inline constexpr const char* kImport = "/v1/wireguard/config/import";
inline constexpr const char* kConnect = "/v1/wireguard/connect";
inline constexpr const char* kDisconnect = "/v1/wireguard/disconnect";
inline constexpr const char* kStatus = "/v1/wireguard/status";
inline constexpr const char* kStored = "vantelmoor.conf";
// Our temporary files are named after the stored file: ".vantelmoor.conf.tmp-"
// and six characters.
inline constexpr std::string_view kTempPrefix = ".vantelmoor.conf.tmp-";
inline constexpr const char* kHelperMissing =
    "VantelmoorNetworkHost helper is missing. Rebuild native/macos before connecting.";
inline constexpr const char* kPersistFailed = "Failed to persist WireGuard config: ";
inline constexpr const char* kPrepareFailed = "Failed to prepare daemon config directory: ";

// Two valid configurations, already in the form the daemon stores (trimmed,
// one final line feed), told apart by their endpoints.
inline const std::string kConfigA =
    "[Interface]\nPrivateKey = a\nAddress = 10.0.0.2/32\n\n"
    "[Peer]\nPublicKey = p\nEndpoint = 203.0.113.5:51820\n";
inline const std::string kConfigB =
    "[Interface]\nPrivateKey = b\nAddress = 10.0.0.3/32\n\n"
    "[Peer]\nPublicKey = q\nEndpoint = 198.51.100.9:4500\n";
inline const std::string kEndpointA = "203.0.113.5:51820";
inline const std::string kEndpointB = "198.51.100.9:4500";

}  // namespace vantelmoor::daemon::processtest
