// The host-helper runtime backend: runs VantelmoorNetworkHost once per
// operation and turns its exit status and output into results.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "status.h"

namespace vantelmoor::daemon {

// The one error value a cancelled Connect returns ("connect canceled").
const Error& errConnectCanceled();

// A cancellable context for one child process, backed by an eventfd that it
// owns (closed by the destructor). cancel() may be called from any thread,
// any number of times, and never blocks; it only marks the context done and
// wakes the runner polling waitFd() (the runner kills the child, not the
// caller). The context must outlive every cancel() call and the run using it.
class CancelContext {
 public:
  CancelContext();
  ~CancelContext();
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  int waitFd() const { return fd_; }            // readable once cancelled; -1 if creation failed
  int creationErrno() const { return errno_; }  // errno of a failed eventfd(), else 0

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
  int errno_ = 0;
};

struct CommandResult {
  std::string output;  // the child's standard output, exactly as received
  Error err;
};

// Runs path with args (no shell); stdin from /dev/null; environment and
// working directory inherited; both streams captured in full. Blocks the
// calling thread until the child has exited and both streams reached EOF.
// If ctx (may be null: never cancelled) is cancelled first, the child is
// killed with SIGKILL, and the run ends once it is reaped. The child is
// always reaped, on every path. Errors: "%s %s failed: %s: %s" (file name,
// args, cause, trimmed stderr); no output is returned with an error. On
// success a non-empty trimmed stderr is logged as "[runCommand] %s stderr: %s".
CommandResult runCommandContext(const CancelContext* ctx, const std::string& path,
                                const std::vector<std::string>& args);
CommandResult runCommand(const std::string& path, const std::vector<std::string>& args);

// Decodes the helper's status JSON (see the rules in the .cpp). On failure
// the result has no status and the decoder's error.
runtimeResult decodeNetworkExtensionStatus(std::string_view output);

class networkExtensionRuntime final : public runtimeBackend, public connectCanceler {
 public:
  explicit networkExtensionRuntime(const std::string& interfaceName);

  bool Available() const override { return available_; }
  runtimeResult Connect(const std::string& configPath) override;
  Error Disconnect(const std::string& configPath) override;
  std::string Name() const override { return "network-extension"; }
  runtimeResult QueryStatus() override;
  std::string UnavailableReason() const override;
  void CancelConnect() override;
  void ResetCancel() override;

  const std::string& controlPath() const { return controlPath_; }

 private:
  std::string controlPath_;
  std::string interfaceName_;
  bool available_ = false;
  std::string unavailableReason_;
  std::mutex cancelMu_;                     // innermost lock of the daemon
  CancelContext* cancelConnect_ = nullptr;  // present while a connect child runs
  bool canceled_ = false;
};

std::unique_ptr<runtimeBackend> newNetworkExtensionRuntime(const std::string& interfaceName);

}  // namespace vantelmoor::daemon
