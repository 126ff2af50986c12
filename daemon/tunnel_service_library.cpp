// The service's side of the library of stored configurations: keeping each
// import, listing, selecting and removing. Every operation runs under mu,
// as imports do, so that "active" and the stored file never disagree.
#include <string_view>
#include <utility>

#include "config_store.h"
#include "logger.h"
#include "tunnel_service.h"

namespace vantelmoor::daemon {
namespace {

// The prefixes end in ": " because concat() appends the error text directly. The other two are
// complete messages and are returned as they are.
constexpr std::string_view kPrepareFailed = "Failed to prepare daemon config directory: ";
constexpr std::string_view kPersistFailed = "Failed to persist WireGuard config: ";
constexpr std::string_view kReadFailed = "Failed to read stored WireGuard config: ";
constexpr std::string_view kTooLarge = "WireGuard config file is larger than 1 MiB.";
constexpr std::string_view kLibraryFull =
    "At most 256 WireGuard configs can be stored; remove one before importing another.";

std::string concat(std::string_view prefix, std::string_view rest) {
  std::string s(prefix);
  s.append(rest);
  return s;
}

}  // namespace

// Until this runs library_ is null: keeping does nothing, listing is empty, and selecting or
// removing finds no such name. mu_ is not taken here, so call it before other threads use the
// service.
void TunnelService::enableLibrary(std::string dir) {
  library_ = std::make_unique<ConfigLibrary>(std::move(dir));
  // No store can be running yet: whatever matches our temporary names is stale.
  library_->removeStaleTempFiles();
}

void TunnelService::setIntentObserver(IntentObserver observer) {
  std::lock_guard lock(mu_);
  intentObserver_ = std::move(observer);
}

bool TunnelService::configLoaded() {
  std::lock_guard lock(mu_);
  return status_.configLoaded;
}

// The caller must hold mu_. Returns nullopt on success and also when there is no library,
// otherwise the message to show. check() comes first so that a refused configuration never reaches
// prepare() or store().
std::optional<std::string> TunnelService::keepInLibraryLocked(const std::string& configName,
                                                              const std::string& stored) {
  if (!library_) return std::nullopt;
  switch (library_->check(configName, stored)) {
    case ConfigLibrary::Refusal::kTooLarge:
      return std::string(kTooLarge);
    case ConfigLibrary::Refusal::kFull:
      return std::string(kLibraryFull);
    case ConfigLibrary::Refusal::kNone:
      break;
  }
  if (Error err = library_->prepare()) return concat(kPrepareFailed, err.text());
  if (Error err = library_->store(configName, stored)) return concat(kPersistFailed, err.text());
  return std::nullopt;
}

ConfigList TunnelService::listConfigs() {
  std::lock_guard lock(mu_);
  if (!library_) return {};
  StoredFile active = readStoredFile(configPath_);
  std::optional<std::string> content;
  // A missing or unreadable active file is passed on as nullopt, not as empty text.
  if (!active.missing && !active.err) content = std::move(active.content);
  return library_->list(content);
}

// mu_ is held from load() through importLocked(), so a removal through this service cannot slip in
// between.
WireGuardStatus TunnelService::selectConfig(const std::string& name) {
  std::lock_guard lock(mu_);
  StoredFile file;
  if (library_) {
    file = library_->load(name);
  } else {
    // Without a library each name counts as missing and gets the same message as an unknown one.
    file.missing = true;
  }
  if (file.missing) {
    setErrorLocked("No stored WireGuard config named " + name + ".");
    return publishLocked();
  }
  if (file.err) {
    setErrorLocked(concat(kReadFailed, file.err.text()));
    return publishLocked();
  }
  return importLocked(name, file.content, &name);
}

TunnelService::RemoveResult TunnelService::removeConfig(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!library_) return {RemoveOutcome::kUnknown, {}, {}};
  const StoredFile file = library_->load(name);
  if (file.missing) return {RemoveOutcome::kUnknown, {}, {}};
  StoredFile active = readStoredFile(configPath_);
  // An entry is active when its text equals the active file's, whatever its name: if "home" and
  // "office" hold the same active text, neither can be removed. An entry that cannot be read skips
  // this test and can still be removed.
  if (!file.err && !active.missing && !active.err && active.content == file.content) {
    return {RemoveOutcome::kActive, {}, {}};
  }
  Error err;
  // A false return with no error means there was nothing to remove; only one with an error counts
  // as a failure and is logged.
  if (!library_->remove(name, err)) {
    if (!err) return {RemoveOutcome::kUnknown, {}, {}};
    logLine("library: " + err.text());
    return {RemoveOutcome::kFailed, {}, err.text()};
  }
  std::optional<std::string> content;
  if (!active.missing && !active.err) content = std::move(active.content);
  return {RemoveOutcome::kRemoved, library_->list(content), {}};
}

}  // namespace vantelmoor::daemon
