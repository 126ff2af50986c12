// The substitute host helper (hosthelper/) as the process tests drive it:
// its own state directory and a log of its command lines, FIFOs it blocks
// on until the test releases them, the pids it writes, and a guard that
// kills the ones a test leaves running.
//
// The including test target defines SUBSTITUTE_HELPER_PATH, the helper's path.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/daemon_process.h"

#ifndef SUBSTITUTE_HELPER_PATH
#error "define SUBSTITUTE_HELPER_PATH as the substitute helper's path"
#endif

namespace vantelmoor::daemon::processtest {

inline constexpr const char* kHelper = SUBSTITUTE_HELPER_PATH;

// The substitute helper with its own state directory and a log of the
// command lines it was run with.
class SubstituteHelper {
 public:
  // Options for a daemon that runs this helper; extraEnv adds test controls.
  DaemonOptions options(std::vector<std::string> extraEnv = {}) const {
    DaemonOptions o;
    o.hostPath = kHelper;
    o.env = {"VANTELMOOR_SUBSTITUTE_STATE_DIR=" + dir_.path() + "/helper-state",
             "VANTELMOOR_SUBSTITUTE_LOG=" + log()};
    o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
    return o;
  }

  // A path inside this helper's scratch directory.
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // The command lines run so far, each without the program's path.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(log()).value_or(""));
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.rfind(std::string(kHelper) + " ", 0), 0u) << line;
      out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }

 private:
  std::string log() const { return dir_.path() + "/helper.log"; }
  TempDir dir_;
};

// A FIFO the helper blocks on. release() opens it for reading and writing
// (which never blocks) and writes one line; the descriptor stays open so the
// line waits in the FIFO even when the helper opens it only later.
class HelperGate {
 public:
  explicit HelperGate(std::string path) : path_(std::move(path)) {}
  bool create() const { return ::mkfifo(path_.c_str(), 0600) == 0; }
  const std::string& path() const { return path_; }
  bool release() {
    keep_.reset(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    return keep_.get() >= 0 && ::write(keep_.get(), "\n", 1) == 1;
  }

 private:
  std::string path_;
  Fd keep_;
};

// The pid a helper wrote to its pid file.
inline pid_t pidFrom(const std::string& pidFile) {
  const std::string text = readFile(pidFile).value_or("");
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Whether pid is still a running substitute helper (a reused pid is not).
inline bool isRunningHelper(pid_t pid) {
  const auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline && cmdline->rfind(std::string(kHelper) + '\0', 0) == 0;
}

// At scope exit, kills the helpers a test saw start that are still running
// (a test that ends early, or a daemon that exits without waiting for its
// child, leaves them blocked on a FIFO). A pid is only killed while it
// still runs the substitute helper, so a reused pid is left alone.
class StrayHelpers {
 public:
  void adopt(pid_t pid) { pids_.push_back(pid); }
  ~StrayHelpers() {
    for (pid_t pid : pids_) {
      if (isRunningHelper(pid)) ::kill(pid, SIGKILL);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace vantelmoor::daemon::processtest
