// The one WireGuard service of the daemon: the status record, the stored
// configuration, and the coordination of connect and disconnect.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/path.h"
#include "status.h"

namespace vantelmoor::daemon {

class TunnelService {
 public:
  using BackendFactory = std::function<std::unique_ptr<RuntimeBackend>(const std::string&)>;

  // Builds the service: makes the backend (newRuntimeBackend unless a factory
  // is given, as tests do), computes configPath, restores the stored
  // configuration and adopts the runtime's state. Never fails: problems end
  // up in the record.
  static std::unique_ptr<TunnelService> create(const std::string& stateDir,
                                               const std::string& interfaceName,
                                               BackendFactory factory = nullptr);

  // The four operations the control API calls. Each blocks its caller's
  // thread until done (Connect and Disconnect possibly for minutes) and
  // returns an independent copy of the record. Safe to call concurrently.
  WireGuardStatus status();
  WireGuardStatus importConfig(const std::string& name, const std::string& content);
  WireGuardStatus connect();
  WireGuardStatus disconnect();

  const std::string& configPath() const { return configPath_; }

  // Watching the record. The observer is called with every changed record
  // (a new measuredAt alone is no change) and its change number, under mu
  // on the thread that made the change: it must not block nor call the
  // service. Set it before the service is shared.
  using StatusObserver = std::function<void(const WireGuardStatus&, std::uint64_t)>;
  void setStatusObserver(StatusObserver observer);
  // Status, with the record's change number.
  NumberedStatus numberedStatus();
  // Refreshes the record from the runtime as Status does, unless a connect
  // or disconnect is pending (then the operation will report). Blocks.
  void refreshIfIdle();
  // The record as it stands, without asking the runtime (waits only for mu).
  WireGuardStatus record();

  // Test view of the coordination counters (taken under mu).
  struct Counters {
    std::uint64_t intent;
    std::int64_t pending;
    bool disconnecting;
  };
  Counters counters();

 private:
  TunnelService(std::string configPath, std::string interfaceName,
                std::unique_ptr<RuntimeBackend> runtime);

  std::uint64_t beginLocked();
  void refreshStatusLocked();
  void applyRuntimeStatusLocked(const RuntimeStatus& report);
  void setErrorLocked(const std::string& message);
  void restorePersistedConfig();
  void hydrateStateFromRuntime();
  // Tells the observer if the record changed since last time; returns it.
  const WireGuardStatus& publishLocked();

  const std::string configPath_;
  const std::string interfaceName_;
  const std::unique_ptr<RuntimeBackend> runtime_;
  std::mutex mu_;  // guards status_, intent_, disconnecting_, pending_
  WireGuardStatus status_;
  std::mutex opMu_;  // serialises the backend's Connect and Disconnect
  std::uint64_t intent_ = 0;
  bool disconnecting_ = false;
  std::int64_t pending_ = 0;
  StatusObserver observer_;    // guarded by mu
  WireGuardStatus published_;  // the record as last numbered
  std::uint64_t change_ = 0;
};

// The platform's runtime backend (the host-helper backend).
std::unique_ptr<RuntimeBackend> newRuntimeBackend(const std::string& interfaceName);

using common::cleanPath;

}  // namespace vantelmoor::daemon
