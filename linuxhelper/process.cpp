/*
 * Runs child programs to completion and controls already pinned processes through pidfds. runChild
 * searches the PATH of the child's own environment, hands the resolved path to common::runChild,
 * and turns the wait status or errno into a ChildOutcome. The pidfd helpers build on each other:
 * killPinnedAndAwait signals first and waits only if that succeeded.
 * closeInheritedDescriptorsOnExec has to run before children start, because runChild lets them
 * inherit descriptors.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "common/errno_text.h"

namespace vantelmoor::linuxhelper {

namespace {

// The result points into the buffers of `strings`, so that vector must outlive it and stay
// unmodified. The closing nullptr ends the list as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<std::string_view> environmentValue(const std::vector<std::string>& env,
                                                 std::string_view name) {
  for (const auto& entry : env) {
    const std::string_view e = entry;
    // The strict size test keeps the index in range. Looking up PATH in "PATHX=1" finds 'X' where
    // '=' must stand and moves on.
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

ChildOutcome runChild(const std::vector<std::string>& argv, const SpawnSettings& settings) {
  ChildOutcome outcome;
  if (argv.empty()) {
    outcome.startError = "no program given";
    return outcome;
  }
  const auto path = findExecutable(
      argv[0],
      environmentValue(settings.environment, "PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin"));
  if (!path) {
    outcome.startError = argv[0] + " was not found on PATH";
    return outcome;
  }

  std::vector<std::string> env = settings.environment;
  auto envp = pointers(env);

  common::ChildOptions options;
  options.envp = envp.data();
  options.stopAtExit = true;
  options.captureLimit = kCaptureLimit;
  options.inheritDescriptors = true;  // main() marks what the helper inherited close-on-exec
  options.parentDeathSignal = settings.diesWithParent ? SIGKILL : 0;
  common::ChildRun run = common::runChild(*path, argv, options);
  if (!run.started) {
    const std::string cause = common::errnoText(run.failureErrno);
    outcome.startError = run.failedStep == "pipe" ? "pipe: " + cause : argv[0] + ": " + cause;
    return outcome;
  }
  outcome.started = true;
  outcome.out = std::move(run.out);
  outcome.err = std::move(run.err);
  // After death by signal exitCode stays -1.
  if (WIFEXITED(run.waitStatus)) {
    outcome.exitCode = WEXITSTATUS(run.waitStatus);
  } else if (WIFSIGNALED(run.waitStatus)) {
    outcome.signal = WTERMSIG(run.waitStatus);
  }
  return outcome;
}

void closeInheritedDescriptorsOnExec() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  std::error_code ec;
  // The listing includes the iterator's own descriptor, which is closed before the second loop;
  // F_GETFD then fails and it is skipped.
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const auto name = entry.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd > 2) fds.push_back(fd);
  }
  for (const int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

bool signalPinned(const UniqueFd& pidfd, int signal) {
  if (!pidfd) return false;
  // ESRCH means the process is already gone, which counts as success.
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0 || errno == ESRCH;
}

bool awaitPinned(const UniqueFd& pidfd, int waitMillis) {
  if (!pidfd) return false;
  // A pidfd polls readable once its process has terminated; a timeout returns 0, hence false.
  pollfd p{pidfd.get(), POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, waitMillis);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

bool killPinnedAndAwait(const UniqueFd& pidfd, int waitMillis) {
  return signalPinned(pidfd, SIGKILL) && awaitPinned(pidfd, waitMillis);
}

}  // namespace vantelmoor::linuxhelper
