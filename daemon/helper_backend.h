// The host-helper backend: runs VantelmoorNetworkHost once per operation
// and turns its exit status and output into results.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "status.h"

namespace vantelmoor::daemon {

// The one error value a cancelled Connect returns ("connect canceled").
const Error& errConnectCanceled();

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
// The child has SIGKILL as its parent-death signal: when the daemon dies,
// even by SIGKILL, its helpers die with it, so that the next daemon never
// runs one beside a leftover for the same interface.
CommandResult runCommandContext(const common::CancelContext* ctx, const std::string& path,
                                const std::vector<std::string>& args);
CommandResult runCommand(const std::string& path, const std::vector<std::string>& args);

// How long a helper has between the SIGTERM of stopHelpers and its SIGKILL.
inline constexpr std::chrono::milliseconds kHelperStopGrace{500};

// Ends every helper run of this process, running or still to come: a
// running helper gets SIGTERM, and SIGKILL when it has not exited
// kHelperStopGrace later; later runs fail at once. For the shutdown. Any
// thread, any number of times; never blocks.
void stopHelpers();

// Blocks until no helper of this process is running (every one has been
// reaped) or until deadline. True when none is running. Any thread.
bool waitForHelpers(std::chrono::steady_clock::time_point deadline);

class HelperBackend final : public RuntimeBackend, public ConnectCanceler {
 public:
  explicit HelperBackend(const std::string& interfaceName);

  bool available() const override { return available_; }
  RuntimeResult connect(const std::string& configPath) override;
  Error disconnect(const std::string& configPath) override;
  std::string name() const override { return "network-extension"; }
  RuntimeResult queryStatus() override;
  std::string unavailableReason() const override;
  void cancelConnect() override;
  void resetCancel() override;

  const std::string& controlPath() const { return controlPath_; }

 private:
  std::string controlPath_;
  std::string interfaceName_;
  bool available_ = false;
  std::string unavailableReason_;
  std::mutex cancelMu_;                             // innermost lock of the daemon
  common::CancelContext* cancelConnect_ = nullptr;  // present while a connect child runs
  bool canceled_ = false;
};

std::unique_ptr<RuntimeBackend> newHelperBackend(const std::string& interfaceName);

}  // namespace vantelmoor::daemon
