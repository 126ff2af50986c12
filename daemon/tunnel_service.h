// The one WireGuard service of the daemon: the status record, the stored
// configuration, and the coordination of connect and disconnect.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/path.h"
#include "config_library.h"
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

  // ---- The library of stored configurations (tunnel_service_library.cpp) ----

  // From now on every successful import is also kept in the library at dir
  // (config_library.h), and the operations below use it; without it the
  // library is empty. Removes what an interrupted store left there and
  // finds the active entry again. Call before the service is shared.
  void enableLibrary(std::string dir);
  // The stored configurations, `active` on the one last made the active
  // configuration (by import or select). Blocks only on files; safe to call
  // concurrently.
  ConfigList listConfigs();
  // Makes the stored configuration `name` the active one: the record as an
  // import of its content under that name gives it (refused the same way
  // while connected); an unknown name leaves "error" with "No stored
  // WireGuard config named NAME.".
  WireGuardStatus selectConfig(const std::string& name);
  enum class RemoveOutcome { kRemoved, kActive, kUnknown, kFailed };
  struct RemoveResult {
    RemoveOutcome outcome;
    ConfigList list;    // after the removal (kRemoved)
    std::string error;  // kFailed: the system error's text
  };
  // Removes a stored configuration unless it is the active one.
  RemoveResult removeConfig(const std::string& name);

  // ---- The user's intent (auto_connect.h) ----

  // Called with true at the start of every connect request and with false
  // at the start of every disconnect request, under mu, on the caller's
  // thread: it must not call the service. Set before the service is shared.
  using IntentObserver = std::function<void(bool connect)>;
  void setIntentObserver(IntentObserver observer);
  // Connect on the daemon's own initiative: as connect(), without telling
  // the intent observer.
  WireGuardStatus autoConnect();
  // Whether a configuration is loaded (taken under mu).
  bool configLoaded();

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
  // importConfig with mu held. libraryName: the content comes from the
  // library under that name, which becomes the config name, and is not
  // stored there again.
  WireGuardStatus importLocked(const std::string& name, const std::string& content,
                               const std::string* libraryName);
  // Keeps an import in the library before it becomes the active file: the
  // sentence for lastError when it cannot be kept, else none. created: the
  // name was not stored before.
  std::optional<std::string> keepInLibraryLocked(const std::string& name, const std::string& stored,
                                                 bool& created);
  // After the active file holds name's content: marks name (and the one it
  // replaces) used, makes room beyond the bound, and name becomes the
  // active entry. Problems are logged; the import stands.
  void activateInLibraryLocked(const std::string& name);
  // Start-up: the entry the active file came from, the most recently used
  // one that holds its content (config_library.h); none when none does.
  std::optional<std::string> findActiveEntryLocked();
  WireGuardStatus connectAs(bool request);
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
  std::unique_ptr<ConfigLibrary> library_;  // set before sharing, then read-only
  std::optional<std::string> activeEntry_;  // guarded by mu: the library's active entry
  IntentObserver intentObserver_;           // set before sharing, then read-only
};

// The platform's runtime backend (the host-helper backend).
std::unique_ptr<RuntimeBackend> newRuntimeBackend(const std::string& interfaceName);

using common::cleanPath;

}  // namespace vantelmoor::daemon
