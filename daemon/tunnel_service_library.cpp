// The service's side of the library of stored configurations: keeping each
// import, listing, selecting and removing. Every operation runs under mu,
// as imports do, so that "active" and the stored file never disagree.
#include <string_view>
#include <utility>
#include <vector>

#include "config_store.h"
#include "json_writer.h"
#include "logger.h"
#include "tunnel_service.h"

namespace vantelmoor::daemon {
namespace {

constexpr std::string_view kPrepareFailed = "Failed to prepare daemon config directory: ";
constexpr std::string_view kPersistFailed = "Failed to persist WireGuard config: ";
constexpr std::string_view kReadFailed = "Failed to read stored WireGuard config: ";

std::string concat(std::string_view prefix, std::string_view rest) {
  std::string s(prefix);
  s.append(rest);
  return s;
}

// A name as a log line shows it: quoted, control characters escaped.
std::string quoted(std::string_view name) {
  std::string out;
  appendJSONString(out, name);
  return out;
}

}  // namespace

// Until this has run, library_ is null: listConfigs returns an empty list, and selectConfig and
// removeConfig answer as if the name were unknown. The pointer is set before mu_ is taken, so call
// this before other threads use the service.
void TunnelService::enableLibrary(std::string dir) {
  library_ = std::make_unique<ConfigLibrary>(std::move(dir));
  // No store can be running yet: whatever matches our temporary names is stale.
  library_->removeStaleTempFiles();
  std::lock_guard lock(mu_);
  activeEntry_ = findActiveEntryLocked();
}

// Finds the active entry by content, since the file at configPath_ is read without a name to go
// with it. A missing or unreadable file gives nullopt, and then removeConfig refuses no entry as
// active. The caller holds mu_.
std::optional<std::string> TunnelService::findActiveEntryLocked() {
  const StoredFile active = readStoredFile(configPath_, kMaxStoredConfigBytes);
  if (active.missing || active.err) return std::nullopt;
  return library_->newestHolding(active.content);
}

void TunnelService::setIntentObserver(IntentObserver observer) {
  std::lock_guard lock(mu_);
  intentObserver_ = std::move(observer);
}

bool TunnelService::configLoaded() {
  std::lock_guard lock(mu_);
  return status_.configLoaded;
}

std::optional<std::string> TunnelService::keepInLibraryLocked(const std::string& name,
                                                              const std::string& stored,
                                                              bool& created) {
  if (Error err = library_->prepare(name)) return concat(kPrepareFailed, err.text());
  // Asked before store(), because afterwards the name would be there either way. When prepare()
  // fails, created keeps the caller's value.
  created = !library_->contains(name);
  if (Error err = library_->store(name, stored)) return concat(kPersistFailed, err.text());
  return std::nullopt;
}

void TunnelService::activateInLibraryLocked(const std::string& name) {
  std::vector<std::string> used;
  // The entry that was active until now was in use until now.
  if (activeEntry_ && *activeEntry_ != name) used.push_back(*activeEntry_);
  // The newly active name goes last, after the one it replaces: with a.conf active and b.conf
  // chosen the list is a.conf, b.conf; choosing a.conf again gives just a.conf.
  used.push_back(name);
  // A failure here is only logged; the switch to name still goes ahead.
  if (Error err = library_->markUsed(used)) logWarning("library: " + err.text());
  activeEntry_ = name;
  const ConfigLibrary::Eviction eviction = library_->evictBeyond(kMaxLibraryConfigs, name);
  for (const std::string& removed : eviction.removed) {
    logLine("library: removed " + quoted(removed) + ", the least recently used of the " +
            std::to_string(kMaxLibraryConfigs) + " stored configs, to make room for " +
            quoted(name));
  }
  for (const std::string& err : eviction.errors) logWarning("library: " + err);
}

ConfigList TunnelService::listConfigs() {
  std::lock_guard lock(mu_);
  if (!library_) return {};
  return library_->list(activeEntry_);
}

WireGuardStatus TunnelService::selectConfig(const std::string& name) {
  std::lock_guard lock(mu_);
  StoredFile file;
  if (library_) {
    file = library_->load(name);
  } else {
    file.missing = true;
  }
  if (file.missing) {
    setErrorLocked("No stored WireGuard config named " + name + ".");
    return publishLocked();
  }
  if (file.err) {
    logWarning("library: " + file.err.text());
    setErrorLocked(concat(kReadFailed, file.err.text()));
    return publishLocked();
  }
  // Selecting is an import of the stored text under its own name, in the same hold of mu_ as the
  // load, so no removeConfig call can come between.
  return importLocked(name, file.content, &name);
}

TunnelService::RemoveResult TunnelService::removeConfig(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!library_ || !library_->contains(name)) return {RemoveOutcome::kUnknown, {}, {}};
  // An empty activeEntry_ equals no name, so with nothing active this never refuses.
  if (activeEntry_ == name) return {RemoveOutcome::kActive, {}, {}};
  Error err;
  if (!library_->remove(name, err)) {
    // False without an error is treated as an unknown name; only a set err counts as a failure.
    if (!err) return {RemoveOutcome::kUnknown, {}, {}};
    logLine("library: " + err.text());
    return {RemoveOutcome::kFailed, {}, err.text()};
  }
  // Listed in the same hold of mu_, so the reply shows the library right after this removal.
  return {RemoveOutcome::kRemoved, library_->list(activeEntry_), {}};
}

}  // namespace vantelmoor::daemon
