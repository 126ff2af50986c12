/*
 * Runs the helper's portal-open and portal-close commands and keeps the outcome as one view for
 * status. PortalHole holds its mutex across helper calls, so a reader may wait for a running
 * command. PortalWatch polls the hole from its own thread; run() calls view() while holding the
 * watch's mutex, so code that holds the hole's mutex must never call wake().
 */
#include "portal_hole.h"

#include <nlohmann/json.hpp>

#include "logger.h"

namespace vantelmoor::daemon {

// The result is a fragment without outer braces, to be spliced into another object. A hole that
// never opened gives "portal":{"open":false}.
std::string encodePortalMember(const PortalHoleView& view) {
  nlohmann::ordered_json j;
  j["open"] = view.open;
  if (view.open) {
    j["openedAt"] = view.openedAt;
    j["closesAt"] = view.closesAt;
    j["requestedBy"] = view.requestedBy;
    j["dnsServers"] = view.dnsServers;
  } else if (!view.closedBecause.empty()) {
    j["closedBecause"] = view.closedBecause;
  }
  return "\"portal\":" + j.dump();
}

PortalHole::PortalHole(Runner runner, std::string interfaceName, Clock clock)
    : runner_(std::move(runner)),
      interfaceName_(std::move(interfaceName)),
      clock_(std::move(clock)) {}

std::variant<PortalHoleView, std::string> PortalHole::open(
    int minutes, const std::string& requestedBy, const std::optional<std::string>& handshake) {
  std::lock_guard lock(mu_);
  const CommandResult r = runner_(
      {"portal-open", "--tunnel-name", interfaceName_, "--seconds", std::to_string(minutes * 60)});
  // A failure returns before view_ changes, so whatever view stood before still stands.
  if (r.err) {
    logError("portal hole: open requested by " + requestedBy + " failed: " + r.err.text());
    return r.err.text();
  }
  std::vector<std::string> dns;
  try {
    const auto answer = nlohmann::json::parse(r.output);
    for (const auto& s : answer.at("dnsServers")) dns.push_back(s.get<std::string>());
  } catch (const nlohmann::json::exception&) {
    // The hole is open all the same; only the servers go unnamed.
  }
  const std::int64_t now = clock_();
  view_ = PortalHoleView{true, now, now + std::int64_t{minutes} * 60'000, requestedBy, dns, ""};
  handshakeAtOpen_ = handshake;
  std::string servers;
  for (const auto& s : dns) servers += (servers.empty() ? "" : ", ") + s;
  logLine("portal hole: opened for " + std::to_string(minutes) + " min by " + requestedBy +
          ": TCP 80 and 443 to any address, DNS to " + (servers.empty() ? "no server" : servers) +
          "; closes at the deadline or the first handshake");
  return view_;
}

void PortalHole::closeLocked(const std::string& because) {
  // A second close makes no helper call and keeps the first reason.
  if (!view_.open) return;
  view_.open = false;
  view_.closedBecause = because;
  // Past the deadline the helper's timeouts have already emptied the hole;
  // closing again is harmless and covers a clock that runs ahead.
  const CommandResult r = runner_({"portal-close", "--tunnel-name", interfaceName_});
  if (r.err) logError("portal hole: closing failed: " + r.err.text());
  logLine("portal hole: closed (" + because + ")");
}

bool PortalHole::check(const std::optional<std::string>& handshake) {
  std::lock_guard lock(mu_);
  if (!view_.open) return false;
  if (clock_() >= view_.closesAt) {
    closeLocked("deadline");
    return true;
  }
  // An absent handshake never closes the hole; after an open without one, any handshake counts as
  // new.
  if (handshake && handshake != handshakeAtOpen_) {
    closeLocked("handshake");
    return true;
  }
  return false;
}

void PortalHole::close(const std::string& because) {
  std::lock_guard lock(mu_);
  closeLocked(because);
}

PortalHoleView PortalHole::view() {
  std::lock_guard lock(mu_);
  // Only a copy is marked closed, so a later check() still runs portal-close.
  if (view_.open && clock_() >= view_.closesAt) {
    PortalHoleView v = view_;
    v.open = false;
    v.closedBecause = "deadline";
    return v;
  }
  return view_;
}

PortalWatch::PortalWatch(PortalHole& hole, HandshakeSource handshake,
                         std::chrono::milliseconds period)
    : hole_(hole), handshake_(std::move(handshake)), period_(period) {}

PortalWatch::~PortalWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PortalWatch::wake() {
  // The lock keeps the notify from falling between run()'s look at the hole and its wait.
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (!running_) {
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void PortalWatch::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Idle (no hole) until woken, then one look per period.
    if (!hole_.view().open) {
      cv_.wait(lock);
      continue;
    }
    cv_.wait_for(lock, period_);
    if (stopping_) break;
    // Reading the handshake and closing may block, and wake() and the destructor need mu_
    // meanwhile.
    lock.unlock();
    hole_.check(handshake_());
    lock.lock();
  }
}

}  // namespace vantelmoor::daemon
