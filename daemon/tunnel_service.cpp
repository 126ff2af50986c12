/*
 * Keeps one status record for the WireGuard tunnel and runs imports, connects and disconnects
 * against the stored config file and the runtime backend. mu_ guards the record and the counters,
 * and opMu_ lets one backend connect or disconnect run at a time. Such an operation takes a number
 * under mu_, lets go of mu_ while it waits for opMu_ and the backend, then takes mu_ again and
 * writes its outcome only if no newer number was given out. Connect and disconnect take mu_ inside
 * opMu_, never the reverse. The status, import, connect and disconnect paths end in publishLocked,
 * which numbers a changed record and tells the observer.
 */
#include "tunnel_service.h"

#include <string_view>
#include <utility>

#include "common/utf8.h"
#include "config_store.h"
#include "config_summary.h"
#include "helper_backend.h"
#include "logger.h"

namespace vantelmoor::daemon {
namespace {

constexpr std::string_view kEmptyConfig = "WireGuard config file is empty.";
constexpr std::string_view kReplaceWhileActive =
    "Disconnect before replacing the active WireGuard config.";
constexpr std::string_view kPrepareFailed = "Failed to prepare daemon config directory: ";
constexpr std::string_view kPersistFailed = "Failed to persist WireGuard config: ";
constexpr std::string_view kRestoreFailed = "Failed to restore saved WireGuard config: ";
constexpr std::string_view kSavedInvalid = "Saved WireGuard config is invalid: ";
constexpr std::string_view kConfigNotReady = "WireGuard config is not ready yet.";
constexpr std::string_view kTooLarge = "WireGuard config file is larger than 1 MiB.";

std::string concat(std::string_view prefix, std::string_view rest) {
  std::string s(prefix);
  s.append(rest);
  return s;
}

std::string nameTooLong(const ConfigLibrary::Placement& p) {
  return "WireGuard config name is too long to store: as a file name it takes " +
         std::to_string(p.fileNameBytes) + " bytes, and the file system allows " +
         std::to_string(p.nameMax) + ".";
}

}  // namespace

std::unique_ptr<RuntimeBackend> newRuntimeBackend(const std::string& interfaceName) {
  return newHelperBackend(interfaceName);
}

std::unique_ptr<TunnelService> TunnelService::create(const std::string& stateDir,
                                                     const std::string& interfaceName,
                                                     BackendFactory factory) {
  std::unique_ptr<RuntimeBackend> runtime =
      factory ? factory(interfaceName) : newRuntimeBackend(interfaceName);
  std::string configPath = common::joinPath(stateDir, interfaceName + ".conf");
  std::unique_ptr<TunnelService> service(
      new TunnelService(std::move(configPath), interfaceName, std::move(runtime)));
  // Both run before the service is handed to anyone.
  service->restorePersistedConfig();
  // Runs after the restore, so an endpoint the runtime reports replaces the one read from the
  // file.
  service->hydrateStateFromRuntime();
  return service;
}

TunnelService::TunnelService(std::string configPath, std::string interfaceName,
                             std::unique_ptr<RuntimeBackend> runtime)
    : configPath_(std::move(configPath)),
      interfaceName_(std::move(interfaceName)),
      runtime_(std::move(runtime)) {
  status_.state = kStateDisconnected;
  status_.configLoaded = false;
  // Uses the member, because the parameter of similar name has already been moved from; the same
  // holds for runtime_ below.
  status_.interfaceName = interfaceName_;
  status_.runtime = runtime_->name();
  status_.runtimeAvailable = runtime_->available();
  status_.measuredAt = nowMillis();
}

TunnelService::Counters TunnelService::counters() {
  std::lock_guard lock(mu_);
  return {intent_, pending_, disconnecting_};
}

// ---- Status model ----

void TunnelService::refreshStatusLocked() {
  status_.runtime = runtime_->name();
  status_.runtimeAvailable = runtime_->available();
  status_.interfaceName = interfaceName_;
  status_.measuredAt = nowMillis();

  // An error already in the record wins over the general reason for the runtime being unavailable,
  // and the state word is left as it was.
  if (!status_.runtimeAvailable) {
    if (!status_.lastError) status_.lastError = runtime_->unavailableReason();
    return;
  }
  // An error stays until an import, connect or disconnect replaces it; a status read neither
  // clears it nor asks the runtime.
  if (status_.state == kStateError) return;
  // While a disconnect is under way the runtime might still report "connected", so it is not
  // asked.
  if (disconnecting_) {
    status_.state = kStateDisconnecting;
    return;
  }
  RuntimeResult result = runtime_->queryStatus();
  if (result.err) {
    status_.state = kStateError;
    status_.lastError = result.err.text();
    return;
  }
  if (!result.status) return;
  applyRuntimeStatusLocked(*result.status);
}

// Merges a report into the record. A state word that is unknown or absent leaves the state alone,
// and an absent endpoint keeps the old one, but the handshake time and DNS are overwritten even
// when the report has none. measuredAt is left to the caller.
void TunnelService::applyRuntimeStatusLocked(const RuntimeStatus& report) {
  if (report.state && isWireGuardState(*report.state)) status_.state = *report.state;
  if (report.endpoint) status_.endpoint = report.endpoint;
  status_.latestHandshakeAt = report.latestHandshakeAt;
  status_.dns = report.dns;
  status_.lastError.reset();
}

void TunnelService::setErrorLocked(const std::string& message) {
  // Set before the refresh below, which then stops at the error state, so the runtime is not
  // queried and cannot wipe the message.
  status_.state = kStateError;
  status_.lastError = message;
  status_.measuredAt = nowMillis();
  refreshStatusLocked();
}

WireGuardStatus TunnelService::status() {
  std::lock_guard lock(mu_);
  refreshStatusLocked();
  return publishLocked();
}

// ---- Watching ----

const WireGuardStatus& TunnelService::publishLocked() {
  WireGuardStatus current = status_;
  // Borrows the published time so that the comparison ignores measuredAt: two reads that differ in
  // nothing else keep the same change number and do not call the observer.
  current.measuredAt = published_.measuredAt;
  if (current == published_) return status_;
  published_ = status_;
  ++change_;
  if (observer_) observer_(status_, change_);
  return status_;
}

void TunnelService::setStatusObserver(StatusObserver observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
  // Makes the present record the baseline, so the new observer hears only of later changes.
  published_ = status_;
}

NumberedStatus TunnelService::numberedStatus() {
  std::lock_guard lock(mu_);
  refreshStatusLocked();
  // Publishing under the same lock as the return makes the number belong to exactly this record.
  publishLocked();
  return {status_, change_};
}

void TunnelService::refreshIfIdle() {
  std::lock_guard lock(mu_);
  if (pending_ != 0) return;
  refreshStatusLocked();
  publishLocked();
}

WireGuardStatus TunnelService::record() {
  std::lock_guard lock(mu_);
  return status_;
}

void TunnelService::hydrateStateFromRuntime() {
  if (!runtime_->available()) return;
  // No lock: construction has not handed the service to anyone yet.
  RuntimeResult result = runtime_->queryStatus();
  if (result.err) {
    logError("hydrate: QueryStatus error: " + result.err.text());
    return;
  }
  // A report without a state word is dropped whole, its endpoint and DNS included.
  if (!result.status || !result.status->state) return;
  std::lock_guard lock(mu_);
  applyRuntimeStatusLocked(*result.status);
  status_.measuredAt = nowMillis();
}

// ---- Stored configuration ----

void TunnelService::restorePersistedConfig() {
  std::lock_guard lock(mu_);
  // A process killed in the middle of an import leaves its half-written
  // temporary file (a copy of a private key) behind; no import can be
  // running yet, so whatever matches our own naming is stale.
  removeStaleTempFiles(configPath_);
  StoredFile file = readStoredFile(configPath_, kMaxStoredConfigBytes);
  if (file.missing) {  // the normal first start
    refreshStatusLocked();
    return;
  }
  if (file.err) {
    logError("restore: " + file.err.text());
    setErrorLocked(concat(kRestoreFailed, file.err.text()));
    return;
  }
  // The parser gets the active file's own name, as the path does not hold the name used at import.
  ConfigSummaryResult parsed = parseConfigSummary(baseName(configPath_), file.content);
  if (parsed.err) {
    setErrorLocked(concat(kSavedInvalid, parsed.err.text()));
    return;
  }
  status_.configLoaded = true;
  status_.configName = parsed.summary.configName;
  if (!parsed.summary.endpoint.empty()) status_.endpoint = parsed.summary.endpoint;
  refreshStatusLocked();
}

WireGuardStatus TunnelService::importConfig(const std::string& name, const std::string& content) {
  std::lock_guard lock(mu_);
  return importLocked(name, content, nullptr);
}

WireGuardStatus TunnelService::importLocked(const std::string& name, const std::string& content,
                                            const std::string* libraryName) {
  std::string_view trimmed = common::trimUnicodeSpace(content);
  if (trimmed.empty()) {
    setErrorLocked(std::string(kEmptyConfig));
    return publishLocked();
  }
  ConfigSummaryResult parsed = parseConfigSummary(name, trimmed);
  if (parsed.err) {
    setErrorLocked(parsed.err.text());
    return publishLocked();
  }
  if (status_.state == kStateConnected || status_.state == kStateConnecting) {
    setErrorLocked(std::string(kReplaceWhileActive));
    return publishLocked();
  }
  std::string stored(trimmed);
  // The limit counts this newline too: trimmed content exactly as long as the limit ends up one
  // byte over and is refused.
  stored.push_back('\n');
  // Never store what a restart would refuse to read back.
  if (stored.size() > kMaxStoredConfigBytes) {
    setErrorLocked(std::string(kTooLarge));
    return publishLocked();
  }
  // The library's name for it; checked before anything is written.
  std::string entry;
  if (library_) {
    entry = libraryName != nullptr ? *libraryName : deriveLibraryName(name);
    // An empty path means that the name does not fit the file system's limit.
    if (const ConfigLibrary::Placement p = library_->place(entry); p.path.empty()) {
      setErrorLocked(nameTooLong(p));
      return publishLocked();
    }
  }
  if (Error err = ensureDirectory(dirName(configPath_))) {
    setErrorLocked(concat(kPrepareFailed, err.text()));
    return publishLocked();
  }
  // Becomes true only if this import adds a new library entry. It stays false for a selection from
  // the library, so the clean-up after a failed write cannot delete the entry being selected.
  bool created = false;
  if (library_ && libraryName == nullptr) {
    // Comes before the active file is replaced, so a failure here leaves the active configuration
    // untouched.
    if (auto problem = keepInLibraryLocked(entry, stored, created)) {
      setErrorLocked(*problem);
      return publishLocked();
    }
  }
  if (Error err = replaceFileAtomically(configPath_, stored)) {
    // A failed import leaves the library as it found it, as far as it can.
    if (created) {
      Error ignored;
      library_->remove(entry, ignored);
    }
    setErrorLocked(concat(kPersistFailed, err.text()));
    return publishLocked();
  }
  if (library_) activateInLibraryLocked(entry);
  if (libraryName != nullptr) parsed.summary.configName = *libraryName;
  // Only a starting point: the refresh below may change it. During a running disconnect, for
  // instance, the import returns "disconnecting".
  status_.state = kStateDisconnected;
  status_.configLoaded = true;
  status_.configName = parsed.summary.configName;
  // Cleared first, so a new config without an endpoint does not show the previous one's.
  status_.endpoint.reset();
  status_.latestHandshakeAt.reset();
  status_.lastError.reset();
  if (!parsed.summary.endpoint.empty()) status_.endpoint = parsed.summary.endpoint;
  refreshStatusLocked();
  return publishLocked();
}

// ---- Connect and disconnect ----

std::uint64_t TunnelService::beginLocked() {
  ++intent_;
  ++pending_;
  return intent_;
}

WireGuardStatus TunnelService::connect() { return connectAs(true); }

WireGuardStatus TunnelService::autoConnect() { return connectAs(false); }

WireGuardStatus TunnelService::connectAs(bool request) {
  std::unique_lock lock(mu_);
  // Comes before the checks, so a request that is then refused still counts as the user's intent.
  if (request && intentObserver_) intentObserver_(true);
  if (!status_.configLoaded) {
    status_.state = kStateDisconnected;
    status_.lastError = std::string(kConfigNotReady);
    status_.measuredAt = nowMillis();
    return publishLocked();
  }
  // The pending_ test matters because a status read can copy "connected" from the runtime while an
  // older operation is unfinished; the new connect must then still take its number and run.
  if (status_.state == kStateConnected && pending_ == 0) {
    refreshStatusLocked();
    return publishLocked();
  }
  if (!runtime_->available()) {
    setErrorLocked(runtime_->unavailableReason());
    logError("wireguard: connect failed: " + runtime_->unavailableReason());
    return publishLocked();
  }
  const std::uint64_t myIntent = beginLocked();
  // Takes over from a disconnect still running, so that status reads ask the runtime again.
  disconnecting_ = false;
  status_.state = kStateConnecting;
  status_.lastError.reset();
  status_.measuredAt = nowMillis();
  publishLocked();
  // Released before waiting for opMu_, so status reads and a cancelling disconnect get through
  // while the backend is busy.
  lock.unlock();

  std::unique_lock opLock(opMu_);
  // A cancel request left by an earlier disconnect must not stop this connect.
  if (auto* canceler = dynamic_cast<ConnectCanceler*>(runtime_.get())) canceler->resetCancel();
  lock.lock();
  const std::uint64_t latest = intent_;
  lock.unlock();
  if (latest != myIntent) {
    opLock.unlock();
    logLine("wireguard: connect " + std::to_string(myIntent) + " superseded before it started");
    lock.lock();
    --pending_;
    return publishLocked();
  }

  RuntimeResult result = runtime_->connect(configPath_);
  opLock.unlock();

  lock.lock();
  --pending_;
  // Example: connect 1 is running when disconnect 2 cancels it. intent_ is now 2, so the "connect
  // canceled" error is only logged, and connect 1 returns the record as disconnect 2 left it,
  // "disconnecting".
  if (intent_ != myIntent) {
    logLine("wireguard: connect " + std::to_string(myIntent) + " superseded by " +
            std::to_string(intent_) + ", result discarded (err=" + result.err.text() + ")");
    return publishLocked();
  }
  if (result.err) {
    status_.state = kStateError;
    status_.lastError = result.err.text();
    status_.measuredAt = nowMillis();
    logError("wireguard: connect failed: " + result.err.text());
    return publishLocked();
  }
  // Assumed from the success itself; a report or the refresh may still replace it with another
  // known state word.
  status_.state = kStateConnected;
  status_.lastError.reset();
  if (result.status) {
    applyRuntimeStatusLocked(*result.status);
  } else {
    refreshStatusLocked();
  }
  return publishLocked();
}

WireGuardStatus TunnelService::disconnect() {
  std::unique_lock lock(mu_);
  if (intentObserver_) intentObserver_(false);
  // Only "disconnected" with nothing pending skips the backend. In the error state the tunnel may
  // still be up, so the disconnect runs.
  if (status_.state == kStateDisconnected && pending_ == 0) {
    refreshStatusLocked();
    return publishLocked();
  }
  const std::uint64_t myIntent = beginLocked();
  disconnecting_ = true;
  status_.state = kStateDisconnecting;
  status_.lastError.reset();
  status_.measuredAt = nowMillis();
  // Still under mu: a connect running now is stopped, one about to start refuses.
  if (auto* canceler = dynamic_cast<ConnectCanceler*>(runtime_.get())) canceler->cancelConnect();
  publishLocked();
  lock.unlock();

  std::unique_lock opLock(opMu_);
  lock.lock();
  std::uint64_t latest = intent_;
  lock.unlock();
  Error err;
  // A newer operation has taken over, so the backend is left alone: with connect 3 begun after
  // disconnect 2, only connect 3 goes on to the backend.
  if (latest == myIntent) {
    err = runtime_->disconnect(configPath_);
  } else {
    lock.lock();
    latest = intent_;  // the log line names intent as it is now
    lock.unlock();
    logLine("wireguard: disconnect " + std::to_string(myIntent) + " superseded by " +
            std::to_string(latest) + " before it ran");
  }
  opLock.unlock();

  lock.lock();
  --pending_;
  // When superseded, disconnecting_ is left alone: a newer connect has already cleared it, and a
  // newer disconnect still needs it set.
  if (intent_ == myIntent) {
    disconnecting_ = false;
    if (err) {
      status_.state = kStateError;
      status_.lastError = err.text();
      status_.measuredAt = nowMillis();
      logError("wireguard: disconnect failed: " + err.text());
    } else {
      status_.state = kStateDisconnected;
      status_.latestHandshakeAt.reset();
      status_.lastError.reset();
      // Works only with disconnecting_ and the old state cleared above; it then asks the runtime,
      // whose answer may be another state, such as "connecting".
      refreshStatusLocked();
    }
  } else if (err) {
    logLine("wireguard: disconnect " + std::to_string(myIntent) + " superseded by " +
            std::to_string(intent_) + ", error discarded: " + err.text());
  }
  return publishLocked();
}

}  // namespace vantelmoor::daemon
