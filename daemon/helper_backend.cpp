// The host-helper backend: runs VantelmoorNetworkHost once per operation
// (common/child_process) and turns its exit status and output into results.
#include "helper_backend.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/errno_text.h"
#include "common/path.h"
#include "common/utf8.h"
#include "helper_status.h"
#include "logger.h"

namespace vantelmoor::daemon {
namespace {

constexpr std::string_view kHelperName = "VantelmoorNetworkHost";
constexpr std::string_view kHostPathEnv = "VANTELMOOR_HOST_PATH";
constexpr std::string_view kDefaultUnavailableReason =
    "Vantelmoor macOS Network Extension runtime is unavailable.";
constexpr std::string_view kHelperNotFoundReason =
    "VantelmoorNetworkHost helper is unavailable. Build native/macos and provide "
    "VANTELMOOR_HOST_PATH.";
constexpr std::string_view kHelperMissingReason =
    "VantelmoorNetworkHost helper is missing. Rebuild native/macos before connecting.";

// Called only for a run that did not end with exit code 0. A child that exited with code 3 gives
// "exit status 3"; one ended by a signal gives "signal: " and the signal's text.
std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + common::signalTextLower(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "unknown wait status " + std::to_string(status);
}

// Searches PATH the way the platform's executable lookup does; the first
// candidate wins, and one reached through a relative entry counts as not
// found (empty result). An unset or empty PATH has no entries.
std::string lookPath(std::string_view file) {
  const char* env = std::getenv("PATH");
  if (env == nullptr) return "";
  // With PATH ".:/usr/bin" and the helper in both places, the relative hit comes first and the
  // result is empty; /usr/bin is not tried after it.
  auto found = common::findExecutable(file, env, common::PathEntries::kAll);
  return found && found->front() == '/' ? *found : "";
}

// The helper that `cmake --install` (and the package) put in place, used
// when neither VANTELMOOR_HOST_PATH nor PATH names one; empty when it is
// not there.
std::string installedHelper() {
#ifdef VANTELMOOR_INSTALLED_HELPER
  // Without the build-time macro this step drops out and the function returns empty.
  if (common::isExecutableFile(VANTELMOOR_INSTALLED_HELPER)) return VANTELMOOR_INSTALLED_HELPER;
#endif
  return "";
}

// Shared by every run: fired once, at shutdown.
common::CancelContext& helperStop() {
  static common::CancelContext stop;
  return stop;
}

// The helpers running now, for waitForHelpers.
struct RunningHelpers {
  std::mutex mu;
  std::condition_variable ended;
  int count = 0;
};

RunningHelpers& runningHelpers() {
  static RunningHelpers running;
  return running;
}

// Counts one run for as long as it lives.
class CountedRun {
 public:
  CountedRun() {
    std::lock_guard lock(runningHelpers().mu);
    ++runningHelpers().count;
  }
  ~CountedRun() {
    RunningHelpers& r = runningHelpers();
    std::lock_guard lock(r.mu);
    // The count changes under the same mutex the waiter's predicate runs under, so the drop to
    // zero cannot slip in between its test and its sleep.
    if (--r.count == 0) r.ended.notify_all();
  }
  CountedRun(const CountedRun&) = delete;
  CountedRun& operator=(const CountedRun&) = delete;
};

}  // namespace

void stopHelpers() { helperStop().cancel(); }

bool waitForHelpers(std::chrono::steady_clock::time_point deadline) {
  RunningHelpers& r = runningHelpers();
  std::unique_lock lock(r.mu);
  // At the deadline the predicate is tested once more and its value returned. True describes that
  // moment only: a run started later raises the count again.
  return r.ended.wait_until(lock, deadline, [&r] { return r.count == 0; });
}

const Error& errConnectCanceled() {
  // Error::is() compares the shared message pointer, so callers must get this one object or a
  // copy; a new Error with the same text would not match.
  static const Error kErr = Error::make("connect canceled");
  return kErr;
}

CommandResult runCommandContext(const common::CancelContext* ctx, const std::string& path,
                                const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // The child's argv[0] is the path itself: args {"status"} become {path, "status"}.
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  common::ChildRun run;
  {
    // The block ends the count as soon as runChild returns, before any error text is built or
    // warning logged, so waitForHelpers waits for the child alone.
    const CountedRun counted;
    run = common::runChild(path, argv,
                           {.cancel = ctx,
                            .stop = &helperStop(),
                            .stopGrace = kHelperStopGrace,
                            .parentDeathSignal = SIGKILL});
  }

  // Exit code 3 from "status --tunnel-name wg0" with "no tunnel" on stderr gives
  // "VantelmoorNetworkHost status --tunnel-name wg0 failed: exit status 3: no tunnel". With empty
  // stderr the text ends in ": ".
  auto fail = [&](const std::string& cause) {
    std::string text = common::baseName(path);
    text += ' ';
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) text += ' ';
      text += args[i];
    }
    text += " failed: " + cause + ": ";
    text += common::trimUnicodeSpace(run.err);
    return CommandResult{"", Error::make(std::move(text))};
  };
  // A failed step is handled before waitStatus is looked at. Cancellation has no errno to report,
  // so its text stands alone.
  if (run.failedStep == "context canceled") return fail(run.failedStep);
  if (run.failedStep == "fork/exec") {
    return fail("fork/exec " + path + ": " + common::errnoTextLower(run.failureErrno));
  }
  if (!run.failedStep.empty()) {
    return fail(run.failedStep + ": " + common::errnoTextLower(run.failureErrno));
  }
  const int status = run.waitStatus;
  // WEXITSTATUS has meaning only after WIFEXITED; a child ended by a signal counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(waitStatusText(status));
  const std::string_view warning = common::trimUnicodeSpace(run.err);
  if (!warning.empty()) {
    logWarning("[runCommand] " + common::baseName(path) + " stderr: " + std::string(warning));
  }
  return CommandResult{std::move(run.out), Error{}};
}

CommandResult runCommand(const std::string& path, const std::vector<std::string>& args) {
  return runCommandContext(nullptr, path, args);
}

// The helper is looked up once, here, and available_ is not changed afterwards: a helper installed
// later is seen only by a new object.
HelperBackend::HelperBackend(const std::string& interfaceName) : interfaceName_(interfaceName) {
  const char* env = std::getenv(std::string(kHostPathEnv).c_str());
  // A non-empty variable wins over PATH even if it names no existing file; the stat below then
  // reports the helper as missing. An empty variable counts as unset.
  std::string path = env != nullptr && *env != '\0' ? std::string(env) : lookPath(kHelperName);
  if (path.empty()) path = installedHelper();
  if (path.empty()) {
    unavailableReason_ = kHelperNotFoundReason;
    return;
  }
  controlPath_ = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    unavailableReason_ = kHelperMissingReason;
    return;
  }
  available_ = true;
}

std::string HelperBackend::unavailableReason() const {
  return unavailableReason_.empty() ? std::string(kDefaultUnavailableReason) : unavailableReason_;
}

RuntimeResult HelperBackend::connect(const std::string& configPath) {
  if (!available_) return {std::nullopt, Error::make(unavailableReason())};
  common::CancelContext ctx;
  {
    std::lock_guard lock(cancelMu_);
    if (canceled_) return {std::nullopt, errConnectCanceled()};
    // From here cancelConnect can reach this run. A cancel that came earlier was caught by
    // canceled_ just above, under the same lock, so none is lost between the two.
    cancelConnect_ = &ctx;
  }
  // Declared after ctx, so it runs first: nobody can reach ctx once it ends.
  struct ClearCancel {
    HelperBackend& rt;
    ~ClearCancel() {
      std::lock_guard lock(rt.cancelMu_);
      rt.cancelConnect_ = nullptr;
    }
  } clear{*this};

  CommandResult run =
      runCommandContext(&ctx, controlPath_,
                        {"connect", "--tunnel-name", interfaceName_, "--config-path", configPath});
  // Tested before run.err, so that a cancelled connect yields the shared error instead of the
  // command's failure text, even if the helper finished successfully just before. A stop through
  // stopHelpers does not set ctx and is reported as an ordinary failure.
  if (ctx.cancelled()) return {std::nullopt, errConnectCanceled()};
  if (run.err) return {std::nullopt, run.err};
  return decodeHelperStatus(run.output);
}

// The config path is not used: the helper finds the tunnel by interface name. This run has no
// cancel context, so cancelConnect does not end it.
Error HelperBackend::disconnect(const std::string&) {
  if (!available_) return Error::make(unavailableReason());
  return runCommand(controlPath_, {"disconnect", "--tunnel-name", interfaceName_}).err;
}

RuntimeResult HelperBackend::queryStatus() {
  if (!available_) return {std::nullopt, Error::make(unavailableReason())};
  CommandResult run = runCommand(controlPath_, {"status", "--tunnel-name", interfaceName_});
  if (run.err) return {std::nullopt, run.err};
  return decodeHelperStatus(run.output);
}

void HelperBackend::cancelConnect() {
  std::lock_guard lock(cancelMu_);
  // Stays set until resetCancel, so every connect in between is refused, including one that had
  // not yet registered its context.
  canceled_ = true;
  // Called with the lock held: ClearCancel needs the same lock, so ctx cannot go out of scope
  // during the call.
  if (cancelConnect_ != nullptr) cancelConnect_->cancel();
}

void HelperBackend::resetCancel() {
  std::lock_guard lock(cancelMu_);
  // Lets later connects start; one already cancelled stays so, since its own ctx holds that state.
  canceled_ = false;
}

std::unique_ptr<RuntimeBackend> newHelperBackend(const std::string& interfaceName) {
  return std::make_unique<HelperBackend>(interfaceName);
}

}  // namespace vantelmoor::daemon
