// The shared address cache of the DoH resolver's host names.
#include "host_addresses.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace vantelmoor::dnsproxy::upstream {

namespace asio = boost::asio;

namespace {

// A TTL longer than this is not believed: a day.
constexpr std::chrono::seconds kMaxTtl{86400};
// After a failed look-up the known addresses serve on; the name is looked
// up again on a request this much later at the earliest.
constexpr std::chrono::seconds kRetryAfterFailure{5};

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. The object has to live in a
// shared_ptr because startLookup() calls shared_from_this().
std::shared_ptr<HostAddresses> HostAddresses::create(std::vector<BootstrapServer> servers,
                                                     std::chrono::seconds minTtl, Now now) {
  return std::shared_ptr<HostAddresses>(
      new HostAddresses(std::move(servers), minTtl, std::move(now)));
}

HostAddresses::HostAddresses(std::vector<BootstrapServer> servers, std::chrono::seconds minTtl,
                             Now now)
    : servers_(std::move(servers)),
      minTtl_(minTtl),
      logger_(kLogSubsystem, "doh"),
      now_(std::move(now)) {}

void HostAddresses::resolve(asio::io_context& ioc, const std::string& host, Done done) {
  std::unique_lock lock(mu_);
  // Creates an empty entry for a new name. The reference stays good through the call: mu_ is held
  // and map nodes do not move.
  Entry& entry = entries_[host];
  if (!entry.addresses.empty()) {
    if (!entry.lookingUp && now_() >= entry.refreshAt) {
      entry.lookingUp = true;
      startLookup(ioc, host);
    }
    // The handler takes its own copy of the addresses, since a later look-up or prefer() may
    // change the entry before it runs.
    asio::post(ioc, [addresses = entry.addresses, done = std::move(done)] {
      done(addresses, std::string());
    });
    return;
  }
  entry.waiters.push_back(Waiter{asio::make_work_guard(ioc), std::move(done)});
  if (entry.lookingUp) return;
  entry.lookingUp = true;
  startLookup(ioc, host);
}

// The handler's shared pointer keeps the cache alive until the look-up ends, even if its other
// owners have let go.
void HostAddresses::startLookup(asio::io_context& ioc, const std::string& host) {
  // Called under mu_: the look-up completes on the loop, never inside.
  auto done = [self = shared_from_this(), host](LookupResult result) {
    self->finished(host, std::move(result));
  };
  if (servers_.empty()) {
    lookUpWithSystem(ioc, host, std::move(done));
  } else {
    lookUpWithServers(ioc, servers_, host, std::move(done));
  }
}

void HostAddresses::finished(const std::string& host, LookupResult result) {
  std::vector<Waiter> waiters;
  Addresses addresses;
  bool keptOld = false;
  {
    std::lock_guard lock(mu_);
    Entry& entry = entries_[host];
    entry.lookingUp = false;
    const Clock::time_point now = now_();
    if (!result.addresses.empty()) {
      // With minTtl_ 60 s, a TTL of 300 s stays and is refreshed after 225 s; a TTL of 10 s, or
      // none, becomes 60 s and is refreshed after 45 s. The inner max keeps the upper bound from
      // falling below the lower one, which std::clamp requires.
      const std::chrono::seconds ttl =
          std::clamp(result.ttl.value_or(minTtl_), minTtl_, std::max(minTtl_, kMaxTtl));
      entry.addresses = std::move(result.addresses);
      putPreferredFirst(entry);
      entry.refreshAt = now + ttl * 3 / 4;
    } else {
      keptOld = !entry.addresses.empty();
      // Matters only when old addresses remain: without any, resolve() ignores refreshAt and the
      // next request looks up at once. With minTtl_ 0 there is no pause either.
      entry.refreshAt = now + std::min(kRetryAfterFailure, minTtl_);
    }
    addresses = entry.addresses;
    // Taken under the same lock that clears lookingUp, so a request either is in this batch or
    // sees the new state; none is left queued without a look-up.
    waiters.swap(entry.waiters);
  }
  if (keptOld) {
    logger_.error("cannot resolve " + host + ": " + result.error +
                  "; keeping its last known addresses");
  }
  const std::string error = addresses.empty() ? result.error : std::string();
  for (Waiter& waiter : waiters) {
    // The posted answer is work of its own: the guard may go.
    asio::post(waiter.work.get_executor(),
               [addresses, error, done = std::move(waiter.done)] { done(addresses, error); });
    waiter.work.reset();
  }
}

// A host without an entry is ignored, so no empty entry is made here.
void HostAddresses::prefer(const std::string& host, const asio::ip::address& address) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(host);
  if (found == entries_.end()) return;
  found->second.preferred = address;
  putPreferredFirst(found->second);
}

void HostAddresses::putPreferredFirst(Entry& entry) {
  if (!entry.preferred) return;
  auto at = std::find(entry.addresses.begin(), entry.addresses.end(), *entry.preferred);
  // Rotates only the part up to the match, so the others keep their order: A, B, C, D with C
  // preferred becomes C, A, B, D.
  if (at != entry.addresses.end()) std::rotate(entry.addresses.begin(), at, at + 1);
}

}  // namespace vantelmoor::dnsproxy::upstream
