// DNS-over-HTTPS resolver: a thin handle on its engines (doh_engine.h),
// each on an event loop (its own I/O thread, or a host shard's) with its
// own connections to the server.
#include "doh_resolver.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "bootstrap_dns.h"
#include "doh_engine.h"
#include "host_addresses.h"
#include "upstream_selector.h"

namespace vantelmoor::dnsproxy {

namespace {

constexpr double kDefaultRequestTimeout = 5.0;
// Upper bound on the time base, so that durations stay far from overflow.
constexpr double kMaxRequestTimeout = 86400.0;

// Every engine of the process, for retireEveryConnection().
struct EngineRegistry {
  std::mutex mu;
  std::vector<std::weak_ptr<DoHResolver::Engine>> engines;
};

EngineRegistry& engineRegistry() {
  static auto* registry = new EngineRegistry;  // never destroyed, like the I/O threads
  return *registry;
}

void registerEngine(const std::shared_ptr<DoHResolver::Engine>& engine) {
  EngineRegistry& registry = engineRegistry();
  std::lock_guard lock(registry.mu);
  std::erase_if(registry.engines, [](const auto& weak) { return weak.expired(); });
  registry.engines.push_back(engine);
}

// The host name cache for the resolver's engines, or null when a bootstrap
// server entry is unusable. Resolvers alive at the same time with the same
// servers share one: a reload builds its resolver while the old one still
// runs, so the addresses known before it stay known (the system's resolver
// may be this very proxy).
std::shared_ptr<upstream::HostAddresses> makeHostAddresses(const UpstreamOptions& upstream,
                                                           const ConnectionHealth& health) {
  auto servers = parseBootstrapServers(upstream.bootstrapServers);
  if (!std::holds_alternative<std::vector<BootstrapServer>>(servers)) return nullptr;
  static std::mutex mu;
  static auto* caches = new std::map<std::pair<std::vector<std::string>, std::int64_t>,
                                     std::weak_ptr<upstream::HostAddresses>>;
  std::lock_guard lock(mu);
  std::erase_if(*caches, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (*caches)[{upstream.bootstrapServers, health.minAddressTtl.count()}];
  if (auto shared = slot.lock()) return shared;
  auto cache = upstream::HostAddresses::create(
      std::get<std::vector<BootstrapServer>>(std::move(servers)), health.minAddressTtl);
  slot = cache;
  return cache;
}

double sanitizeTimeout(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return kDefaultRequestTimeout;
  return std::min(seconds, kMaxRequestTimeout);
}

// The primary, then the fallbacks in order. Probes of the primary back off
// like reconnects.
std::shared_ptr<UpstreamSelector> makeSelector(const std::string& endpoint,
                                               const UpstreamOptions& upstream,
                                               const ConnectionHealth& health) {
  std::vector<std::string> endpoints{endpoint};
  endpoints.insert(endpoints.end(), upstream.fallbackEndpoints.begin(),
                   upstream.fallbackEndpoints.end());
  return std::make_shared<UpstreamSelector>(std::move(endpoints), health.reconnectFirst,
                                            health.reconnectMax, health.twoDeathsWithin);
}

}  // namespace

DoHResolver::DoHResolver(std::string endpoint, double requestTimeout, std::size_t engines,
                         ConnectionHealth health, UpstreamOptions upstream)
    : endpoint_(std::move(endpoint)),
      requestTimeout_(sanitizeTimeout(requestTimeout)),
      upstream_(std::move(upstream)),
      selector_(makeSelector(endpoint_, upstream_, health)) {
  const std::size_t count =
      engines == 0 ? engineCount() : std::min<std::size_t>(engines, kMaxConnections);
  engines_.reserve(count);
  const auto addresses = makeHostAddresses(upstream_, health);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      auto engine = std::make_shared<Engine>(selector_, requestTimeout_, kMaxConnections / count,
                                             health, upstream_, addresses);
      Engine::startThread(engine);
      registerEngine(engine);
      engines_.push_back(std::move(engine));
    }
  } catch (...) {
    for (auto& engine : engines_) engine->release();
    throw;
  }
}

DoHResolver::DoHResolver(std::string endpoint, double requestTimeout,
                         const std::vector<std::shared_ptr<boost::asio::io_context>>& loops,
                         ConnectionHealth health, UpstreamOptions upstream)
    : endpoint_(std::move(endpoint)),
      requestTimeout_(sanitizeTimeout(requestTimeout)),
      upstream_(std::move(upstream)),
      selector_(makeSelector(endpoint_, upstream_, health)) {
  const std::size_t count = std::clamp<std::size_t>(loops.size(), 1, kMaxConnections);
  engines_.reserve(count);
  const auto addresses = makeHostAddresses(upstream_, health);
  for (std::size_t i = 0; i < count; ++i) {
    auto engine =
        std::make_shared<Engine>(selector_, requestTimeout_, kMaxConnections / count, health,
                                 upstream_, addresses, i < loops.size() ? loops[i] : nullptr);
    if (i < loops.size()) {
      Engine::keepOnLoop(engine);
    } else {
      Engine::startThread(engine);
    }
    registerEngine(engine);
    engines_.push_back(std::move(engine));
  }
}

DoHResolver::~DoHResolver() {
  for (auto& engine : engines_) engine->release();
}

void DoHResolver::retireConnections() {
  for (auto& engine : engines_) engine->retireAll();
}

void DoHResolver::retireEveryConnection() {
  std::vector<std::shared_ptr<Engine>> live;
  {
    EngineRegistry& registry = engineRegistry();
    std::lock_guard lock(registry.mu);
    for (const auto& weak : registry.engines) {
      if (auto engine = weak.lock()) live.push_back(std::move(engine));
    }
  }
  for (auto& engine : live) engine->retireAll();
}

std::size_t DoHResolver::engineCount() {
  // One event loop carries the HTTP/2 work of a whole proxy (a few µs per
  // exchange), and each further loop costs three descriptors and a thread.
  return 1;
}

void DoHResolver::query(Bytes message, std::function<void(QueryResult)> done) {
  // The least loaded engine, the first on a tie: queries one at a time all
  // go to the first engine (and its one connection); under load they spread.
  // On a loop's thread, that loop's engine: the query stays on its thread.
  if (engines_.size() > 1) {
    for (const auto& engine : engines_) {
      if (engine->runsHere()) return engine->submit(std::move(message), std::move(done));
    }
  }
  Engine* chosen = engines_.front().get();
  std::size_t least = chosen->load();
  for (std::size_t i = 1; i < engines_.size() && least > 0; ++i) {
    if (const std::size_t load = engines_[i]->load(); load < least) {
      least = load;
      chosen = engines_[i].get();
    }
  }
  chosen->submit(std::move(message), std::move(done));
}

std::shared_ptr<Resolver> makeDoHResolver(const std::string& endpoint, double requestTimeout,
                                          const UpstreamOptions& upstream) {
  return std::make_shared<DoHResolver>(endpoint, requestTimeout, 0, ConnectionHealth{}, upstream);
}

}  // namespace vantelmoor::dnsproxy
