#include "child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

extern char** environ;

namespace vantelmoor::common {
namespace {

// Makes a close-on-exec pipe whose two ends are both above the standard
// streams, so that the child's dup2 onto 1 and 2 can never clobber one of
// them. Returns 0 or an errno value.
int makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  UniqueFd ends[2] = {UniqueFd(p[0]), UniqueFd(p[1])};
  for (UniqueFd& e : ends) {
    if (e.get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(e.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    e.reset(moved);
  }
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return 0;
}

// Everything the child needs between vfork and execve, prepared by the
// parent: the child shares the parent's memory and may only make system
// calls (no allocation, no locks, no return from the vfork frame).
struct ExecPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdoutFd;  // becomes the child's 1 (above 2, close-on-exec)
  int stderrFd;  // becomes the child's 2 (above 2, close-on-exec)
  int reportFd;  // close-on-exec pipe: gets errno if execve fails
  bool inheritDescriptors;
  int parentDeathSignal;  // 0: none
  pid_t parent;
};

// Signals a caller may handle (the daemon's SIGINT and SIGTERM) or ignore
// (SIGPIPE): the child resets them to their defaults before it unblocks
// signals, so no handler of the caller can run in it and the program does
// not inherit an ignored signal (execve resets handlers, not an ignored
// disposition). A new handler in a caller belongs in this list.
constexpr int kSignalsResetInChild[] = {SIGHUP,  SIGINT,  SIGPIPE, SIGTERM,
                                        SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2};

// The child's side of vfork: standard streams, descriptors, signals, exec.
// Never returns. Kept to a handful of system calls: while it runs, the
// calling thread of the parent is suspended.
[[noreturn]] void execChild(const ExecPlan& plan) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig : kSignalsResetInChild) ::sigaction(sig, &byDefault, nullptr);
  const int null = ::open("/dev/null", O_RDONLY);
  int err = null < 0 ? errno : 0;
  if (err == 0 && null != STDIN_FILENO && ::dup2(null, STDIN_FILENO) < 0) err = errno;
  if (err == 0 && ::dup2(plan.stdoutFd, STDOUT_FILENO) < 0) err = errno;
  if (err == 0 && ::dup2(plan.stderrFd, STDERR_FILENO) < 0) err = errno;
  // Unless asked to inherit them, every other descriptor of the parent is
  // closed by the exec, even one opened without O_CLOEXEC (the report pipe
  // must live until then).
  if (err == 0 && !plan.inheritDescriptors &&
      ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: close all but the report pipe now.
    ::syscall(SYS_close_range, STDERR_FILENO + 1, plan.reportFd - 1, 0);
    ::syscall(SYS_close_range, plan.reportFd + 1, ~0U, 0);
  }
  if (err == 0 && plan.parentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.parentDeathSignal) != 0) err = errno;
    if (err == 0 && ::getppid() != plan.parent) err = ESRCH;  // the starter is gone already
  }
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    err = errno;
  }
  while (::write(plan.reportFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts plan.path with vfork: no copy of the parent's address space and,
// unlike glibc's posix_spawn, no pass over every signal's disposition in
// the child (over a hundred system calls, which dominate the cost of a short
// run). Every signal is blocked in the calling thread while the child
// borrows its stack. Returns the pid, or -1 with the errno value in *error
// (fork failed, or execve failed in the child, which is then reaped).
// Closes reportWrite (the parent's end of the report pipe) in any case.
pid_t startChild(const ExecPlan& plan, UniqueFd& reportWrite, int reportRead, int* error) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) execChild(plan);
  *error = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  reportWrite.reset();
  if (pid < 0) return -1;  // the child's copy closed with its exec (or its exit)
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(reportRead, &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof childErrno)) return pid;  // end of file: exec succeeded
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *error = childErrno;
  return -1;
}

// A started child process. Until it is reaped its pid cannot be reused, so
// kill() is safe; the destructor kills and reaps a child still running, so
// no path leaves a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    kill();
    wait();
  }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  void kill(int signal = SIGKILL) {
    if (!reaped_) ::kill(pid_, signal);
  }
  // Blocks until the child has exited and reaps it. Returns 0 or an errno
  // value (the child then counts as gone all the same).
  int wait() {
    while (!reaped_) {
      if (::waitpid(pid_, &status_, 0) == pid_) {
        reaped_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      reaped_ = true;  // ECHILD: reaped elsewhere (SIGCHLD ignored); nothing to wait for
      return errno;
    }
    return 0;
  }

 private:
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
};

// Reads what one readable, non-blocking pipe offers into buf (up to limit
// bytes kept). Returns 0, or -1 at end of file, or an errno value.
int readAvailable(int fd, std::string& buf, std::size_t limit) {
  char chunk[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, buf.size());
      buf.append(chunk, std::min(room, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) < sizeof chunk) return 0;
      continue;
    }
    if (n == 0) return -1;
    return errno == EINTR || errno == EAGAIN ? 0 : errno;
  }
}

}  // namespace

CancelContext::CancelContext() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) errno_ = errno;
}

void CancelContext::cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (!fd_) return;
  std::uint64_t one = 1;
  // Non-blocking; the counter cannot overflow in practice, and any failure
  // leaves the fd readable from an earlier cancel anyway.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

UniqueFd openPidFd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

ChildRun runChild(const std::string& path, const std::vector<std::string>& argv,
                  const ChildOptions& options) {
  ChildRun run;
  auto fail = [&](const char* step, int err) {
    run.failedStep = step;
    run.failureErrno = err;
    return std::move(run);
  };
  const CancelContext* ctx = options.cancel;
  if (ctx != nullptr && ctx->waitFd() < 0) return fail("eventfd", ctx->creationErrno());
  if (ctx != nullptr && ctx->cancelled()) return fail("context canceled", 0);
  const CancelContext* stop = options.stop;
  if (stop != nullptr && stop->waitFd() < 0) return fail("eventfd", stop->creationErrno());
  if (stop != nullptr && stop->cancelled()) return fail("context canceled", 0);

  UniqueFd outRead, outWrite, errRead, errWrite, reportRead, reportWrite;
  if (int e = makePipe(outRead, outWrite); e != 0) return fail("pipe", e);
  if (int e = makePipe(errRead, errWrite); e != 0) return fail("pipe", e);
  if (int e = makePipe(reportRead, reportWrite); e != 0) return fail("pipe", e);

  std::vector<char*> argp;
  argp.reserve(argv.size() + 1);
  for (const std::string& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);

  const ExecPlan plan{path.c_str(),
                      argp.data(),
                      options.envp ? options.envp : environ,
                      outWrite.get(),
                      errWrite.get(),
                      reportWrite.get(),
                      options.inheritDescriptors,
                      options.parentDeathSignal,
                      ::getpid()};
  int startErrno = 0;
  const pid_t pid = startChild(plan, reportWrite, reportRead.get(), &startErrno);
  if (pid < 0) return fail("fork/exec", startErrno);
  Child child(pid);
  run.started = true;
  outWrite.reset();
  errWrite.reset();
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);

  // The pidfd tells when the child has exited while its streams may still be
  // open. Without one (kernel before 5.3), the child is waited for once its
  // streams are closed or it has been killed.
  UniqueFd pidfd = openPidFd(pid);

  const std::size_t limit = options.captureLimit;
  bool cancelSeen = false;
  bool stopSeen = false;  // SIGTERM sent; SIGKILL at killAt
  std::chrono::steady_clock::time_point killAt;
  const char* failedStep = nullptr;
  int failureErrno = 0;
  while (failedStep == nullptr) {
    const bool streamsDone = !outRead && !errRead;
    if (child.reaped()) {
      // After a cancel a grandchild may hold the pipes open; don't wait for it.
      if (streamsDone || cancelSeen || stopSeen || options.stopAtExit) break;
    } else if (!pidfd && (streamsDone || cancelSeen)) {
      if (int e = child.wait(); e != 0) failedStep = "wait", failureErrno = e;
      continue;
    }

    pollfd pfds[5];
    int n = 0;
    int outIdx = -1, errIdx = -1, cancelIdx = -1, stopIdx = -1, pidIdx = -1;
    if (outRead) outIdx = n, pfds[n++] = {outRead.get(), POLLIN, 0};
    if (errRead) errIdx = n, pfds[n++] = {errRead.get(), POLLIN, 0};
    if (ctx != nullptr && !cancelSeen) cancelIdx = n, pfds[n++] = {ctx->waitFd(), POLLIN, 0};
    if (stop != nullptr && !stopSeen) stopIdx = n, pfds[n++] = {stop->waitFd(), POLLIN, 0};
    if (pidfd && !child.reaped()) pidIdx = n, pfds[n++] = {pidfd.get(), POLLIN, 0};
    int timeoutMs = -1;
    if (stopSeen && !cancelSeen) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(killAt - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        child.kill();
        cancelSeen = true;
        continue;
      }
      timeoutMs = static_cast<int>(left.count());
    }
    if (::poll(pfds, static_cast<nfds_t>(n), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      failedStep = "poll", failureErrno = errno;
      break;
    }
    auto ready = [&](int idx) { return idx >= 0 && pfds[idx].revents != 0; };
    // Once the child has exited, everything it wrote is in the pipes.
    const bool exited = ready(pidIdx);
    if (ready(outIdx) || (exited && outRead)) {
      if (int r = readAvailable(outRead.get(), run.out, limit); r == -1) {
        outRead.reset();
      } else if (r != 0) {
        failedStep = "read stdout", failureErrno = r;
      }
    }
    if (ready(errIdx) || (exited && errRead)) {
      if (int r = readAvailable(errRead.get(), run.err, limit); r == -1) {
        errRead.reset();
      } else if (r != 0) {
        failedStep = "read stderr", failureErrno = r;
      }
    }
    if (ready(cancelIdx)) {
      child.kill();
      cancelSeen = true;
    }
    if (ready(stopIdx)) {
      child.kill(SIGTERM);
      stopSeen = true;
      killAt = std::chrono::steady_clock::now() + options.stopGrace;
    }
    if (exited) {
      if (int e = child.wait(); e != 0) failedStep = "wait", failureErrno = e;
    }
  }
  if (failedStep != nullptr) {
    child.kill();
    child.wait();
    run.waitStatus = child.status();
    return fail(failedStep, failureErrno);
  }
  run.waitStatus = child.status();
  return run;
}

}  // namespace vantelmoor::common
