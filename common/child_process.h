// Running one child program: no shell, an argv, both output streams
// captured, cancellable, and every child reaped on every path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace vantelmoor::common {

// A cancellable context for one child process, backed by an eventfd that it
// owns. cancel() may be called from any thread, any number of times, and
// never blocks; it only marks the context done and wakes the runner polling
// waitFd() (the runner kills the child, not the caller). The context must
// outlive every cancel() call and the run using it.
class CancelContext {
 public:
  CancelContext();
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  int waitFd() const { return fd_.get(); }      // readable once cancelled; -1 if creation failed
  int creationErrno() const { return errno_; }  // errno of a failed eventfd(), else 0

 private:
  std::atomic<bool> cancelled_{false};
  UniqueFd fd_;
  int errno_ = 0;
};

struct ChildOptions {
  // The child's environment; null: this process's own.
  char* const* envp = nullptr;
  // Cancels the run (may be null: never cancelled). A cancel kills the child
  // with SIGKILL; the run ends once it is reaped, without waiting for a
  // grandchild that may still hold the pipes.
  const CancelContext* cancel = nullptr;
  // Stops the run politely (may be null; may be shared by many runs, e.g.
  // one for the whole process at shutdown): the child gets SIGTERM, and
  // SIGKILL when it has not exited stopGrace later; the run ends once it is
  // reaped, as after a cancel. Stopped before the start: "context canceled".
  const CancelContext* stop = nullptr;
  std::chrono::milliseconds stopGrace{2000};
  // False: the run ends when both streams reach end of file and the child has
  // exited. True: it ends when the child exits, with what it wrote until then
  // (a daemonised grandchild that keeps the pipes open does not hold it).
  bool stopAtExit = false;
  // Bytes kept of each stream; the rest is read and dropped, so that the
  // child never blocks on a full pipe.
  std::size_t captureLimit = std::numeric_limits<std::size_t>::max();
  // False: the child gets standard input, output and error only. True: it
  // also inherits this process's descriptors that are not close-on-exec.
  bool inheritDescriptors = false;
  // Non-zero: the signal the child gets when the thread that started it
  // ends (PR_SET_PDEATHSIG, set before the exec; it survives the exec of a
  // program that is not set-id). A child whose starter is already gone when
  // it would be set does not run ("fork/exec", ESRCH). For single-threaded
  // callers that want no child to outlive them.
  int parentDeathSignal = 0;
};

struct ChildRun {
  // Why the run failed before the child ran: "eventfd", "pipe" or
  // "fork/exec" (fork or execve failed), with failureErrno; or "context
  // canceled" (cancelled before the start; failureErrno 0). Or why watching
  // the child failed: "poll", "read stdout", "read stderr" or "wait"; the
  // child was then killed and reaped. Empty on success.
  std::string failedStep;
  int failureErrno = 0;
  bool started = false;  // the child ran (its exec succeeded)
  int waitStatus = 0;    // as waitpid reports it, once started
  std::string out;       // standard output as received
  std::string err;       // standard error as received
};

// Runs path with argv (argv[0] included; no shell). Standard input is
// /dev/null; the environment is options.envp and the working directory is
// inherited; signals the caller handles or ignores start at their defaults
// in the child, and none is blocked. Blocks the calling thread until the run
// ends (see ChildOptions) and the child has been reaped.
//
// Processes are started with vfork and execve (this process's address space
// is never copied, and the child makes only a handful of system calls before
// the exec) and watched with one poll() over both output pipes, the cancel
// context's eventfd and a pidfd of the child: no extra threads, no busy
// waiting. The standard library has no process runner with cancellation and
// separate stream capture, so this one is written by hand.
ChildRun runChild(const std::string& path, const std::vector<std::string>& argv,
                  const ChildOptions& options = {});

// A pidfd that pins process pid (not necessarily our child), or an empty
// descriptor when the process is gone or pidfds are not supported.
UniqueFd openPidFd(pid_t pid);

}  // namespace vantelmoor::common
