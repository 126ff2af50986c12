// VantelmoorDNSProxy as a child process for the proxy's flood and fault
// tests, and its resident memory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errno_text.h"
#include "common/unique_fd.h"

extern char** environ;

namespace vantelmoor::dnsproxy::flood {

// Turns a hang into a failure; never a timing assertion.
constexpr auto kSafetyDeadline = std::chrono::seconds(60);

// VantelmoorDNSProxy as a child process, its standard error collected line
// by line by a reader thread (so that a chatty child never blocks on a full
// pipe). Optionally with a descriptor limit (soft = hard) set before exec.
// RAII: a child still running at destruction is killed and reaped.
class ProxyProcess {
 public:
  ProxyProcess(const std::vector<std::string>& args, const std::string& trustFile,
               std::optional<rlim_t> descriptorLimit = std::nullopt) {
    std::vector<std::string> argv{VANTELMOOR_PROXY_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "SSL_CERT_FILE=", 14) != 0) env.emplace_back(*e);
    }
    env.push_back("SSL_CERT_FILE=" + trustFile);
    std::vector<char*> cenv;
    for (auto& entry : env) cenv.push_back(entry.data());
    cenv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << common::errnoText(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      if (descriptorLimit) {
        rlimit limit{*descriptorLimit, *descriptorLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::dup2(pipeFds[1], STDOUT_FILENO);
      ::dup2(pipeFds[1], STDERR_FILENO);
      ::close_range(3, ~0U, 0);  // nothing of the test's leaks into the proxy
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    common::UniqueFd output(pipeFds[0]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << common::errnoText(errno);
      return;
    }
    reader_ = std::thread([this, output = std::move(output)] { readLines(output.get()); });
  }

  ~ProxyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The port it listens on (from its "listening on" line), or 0.
  std::uint16_t port() {
    const std::string marker = "listening on udp+tcp 127.0.0.1:";
    if (!waitForLines(marker, 1)) return 0;
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      auto at = line.find(marker);
      if (at != std::string::npos) {
        return static_cast<std::uint16_t>(std::stoi(line.substr(at + marker.size())));
      }
    }
    return 0;
  }

  // Waits until `count` lines contain `text`; false if the output ended or
  // the safety deadline passed first.
  bool waitForLines(const std::string& text, std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kSafetyDeadline, [&] {
      return countLocked(text) >= count || ended_;
    }) && countLocked(text) >= count;
  }

  std::size_t countLines(const std::string& text) {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }

  std::string output() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

  // True while the process has not exited.
  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // SIGTERM, then its exit status (-1 if it did not exit normally).
  int terminate() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t waited = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (waited < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  std::size_t countLocked(const std::string& text) const {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  void readLines(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(partial.substr(0, newline));
        partial.erase(0, newline + 1);
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// Resident memory of a process in KiB (0 if unknown).
inline std::size_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

}  // namespace vantelmoor::dnsproxy::flood
