// Running the helper's child programs (wg, wireguard-go, hooks): no shell, an argv,
// captured output, every child reaped, and no child outliving the helper.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "common/path.h"
#include "common/unique_fd.h"

namespace vantelmoor::linuxhelper {

// openPidFd pins a process (not necessarily our child) by a pidfd; check
// the process's identity after pinning it: from then on a reused pid cannot
// be mistaken for it.
using common::openPidFd;
using common::UniqueFd;

// Each captured stream keeps at most this many bytes; the rest is read and
// dropped so that the child never blocks on a full pipe.
inline constexpr std::size_t kCaptureLimit = 1 << 20;

struct ChildOutcome {
  bool started = false;    // false: the program could not be started
  std::string startError;  // why not, e.g. "wg was not found on PATH"
  int exitCode = -1;       // the exit status, when the child exited
  int signal = 0;          // the signal that ended the child, when one did
  std::string out;         // standard output as written
  std::string err;         // standard error as written

  bool ok() const { return started && signal == 0 && exitCode == 0; }
};

struct SpawnSettings {
  // The child's whole environment ("NAME=value"); PATH in it is searched.
  std::vector<std::string> environment;
  // True: the child gets SIGKILL when the helper dies (the parent-death
  // signal, armed between vfork and exec). False: it may outlive the caller.
  bool diesWithParent = true;
};

// The first executable file named `program` in the absolute directories of
// `pathValue` (relative entries are skipped: the helper runs as root). A name
// with a "/" is taken as it is. Nothing when not found.
inline std::optional<std::string> findExecutable(std::string_view program,
                                                 std::string_view pathValue) {
  return common::findExecutable(program, pathValue, common::PathEntries::kAbsoluteOnly);
}

// The value of NAME in an environment list, if present.
std::optional<std::string_view> environmentValue(const std::vector<std::string>& env,
                                                 std::string_view name);

// Runs argv[0], looked up on the PATH of settings.environment, with `argv`
// (common::runChild does the running; the outcome's shape is the helper's
// own).
// Standard input is the null device; standard output and standard error are
// captured separately (bounded by kCaptureLimit each). Blocks the calling
// thread until the child has exited and has been reaped; output is read until
// the child exits, so a descendant that keeps the pipes open (a daemonised
// wireguard-go) does not hold the caller. With diesWithParent, the child is
// killed with SIGKILL if the calling thread dies first. Never
// throws for failures of the environment: they are reported in the outcome.
ChildOutcome runChild(const std::vector<std::string>& argv, const SpawnSettings& settings);

// Marks every inherited descriptor above standard error close-on-exec, so
// that nothing the caller of the helper leaked reaches long-lived children.
void closeInheritedDescriptorsOnExec();

// Sends `signal` to the pinned process: true when it was sent or the
// process has already ended.
bool signalPinned(const UniqueFd& pidfd, int signal);
// Waits up to `waitMillis` for the pinned process to end. True when it has
// ended.
bool awaitPinned(const UniqueFd& pidfd, int waitMillis);
// Sends SIGKILL to the pinned process and waits up to `waitMillis` for it to
// end. True when it has ended.
bool killPinnedAndAwait(const UniqueFd& pidfd, int waitMillis);

}  // namespace vantelmoor::linuxhelper
