// vantelmoorctl as a child process for tests of the real binary. The
// including target defines VANTELMOORCTL_PATH and VANTELMOOR_DAEMON_PATH
// (for the process helpers it shares with the daemon's tests).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/daemon_process.h"

namespace vantelmoor::ctl::testing {

using namespace vantelmoor::daemon::processtest;

inline constexpr const char* kCtl = VANTELMOORCTL_PATH;

// vantelmoorctl as a child: arguments, environment (VANTELMOOR_* from
// outside dropped), standard input; its output, errors and exit status.
class CtlProcess {
 public:
  CtlProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
      throw std::runtime_error("pipe");
    }
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
    stderr_.reset(err[0]);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "VANTELMOOR_", 11) != 0) envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<std::string> argStore{kCtl};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argStore) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int rc = posix_spawn(&pid_, kCtl, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn");
  }
  ~CtlProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void write(const std::string& text) {
    ASSERT_EQ(::write(stdin_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() { stdin_.reset(); }

  // The next line of standard output, without its line feed.
  std::optional<std::string> line() {
    std::size_t nl;
    while ((nl = out_.find('\n')) == std::string::npos) {
      if (!readSome(stdout_, out_)) return std::nullopt;
    }
    std::string l = out_.substr(0, nl);
    out_.erase(0, nl + 1);
    return l;
  }

  // Reads both streams to their end and reaps; the exit status.
  int finish() {
    closeInput();
    while (readSome(stdout_, out_)) {
    }
    while (readSome(stderr_, err_)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  static bool readSome(Fd& f, std::string& into) {
    if (f.get() < 0) return false;
    pollfd p{f.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kGuard / 1ms)) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n <= 0) {
      f.reset();
      return false;
    }
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  Fd stdin_, stdout_, stderr_;
  std::string out_, err_;
};

struct CtlResult {
  int code;
  std::string out;
  std::string err;
};

}  // namespace vantelmoor::ctl::testing
