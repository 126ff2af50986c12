// The provider's lifecycle: configuration, start, stop and flow dispatch.
// The relays themselves live in udp_relay.cpp and tcp_relay.cpp.
#include "provider.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "bootstrap_dns.h"
#include "doh_url.h"
#include "proxy_metrics.h"

namespace vantelmoor::dnsproxy {

namespace {

// Turns a JSON configuration into a running resolver and hands accepted flows to the UDP or TCP
// relay. The static readers report problems as return values, and startProxy runs them before it
// calls the factory. A refusal, including one by the layer, returns before resolver_ is swapped,
// so a failed restart leaves the running resolver in place. Start, stop and dispatch share
// resolver_ under resolverMu_, which is held just long enough to swap or copy the pointer. Each
// accepted flow gets its own shared reference, so stopping or restarting changes what later flows
// see.
constexpr const char* kStartErrorText =
    "startProxy: no DoH config in options.VendorData. Host must call enable-dns-proxy (sets "
    "providerConfiguration + saveToPreferences) before activating the sysext.";
// resolveBootstrapServers describes the bad entry but not the key it came from, so this prefix
// supplies the key.
constexpr const char* kBootstrapErrorText = "startProxy: invalid bootstrapDns: ";
constexpr double kRequestTimeoutSeconds = 5.0;
// A configuration with a malformed value (the start error's code 1 is for
// no usable resolver URL at all).
constexpr int kBadConfigurationCode = 3;
constexpr const char* kFallbackKey = "fallbackDohUrls";

// A "dohUrl" member of dict that is a text holding an https URL.
std::optional<std::string> dohUrlIn(const Options& dict) {
  auto it = dict.find("dohUrl");
  // The type check must come before get_ref, which throws when the value is not a string.
  if (it == dict.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (!isHttpsUrl(text)) return std::nullopt;
  return text;
}

// The dictionary whose "dohUrl" is the resolver URL: "VendorData" first,
// then the top level; none when neither holds a usable one.
const Options* dohDictionary(const std::optional<Options>& options) {
  // The result points into the caller's options, so it is valid only while they live and stay
  // unchanged.
  if (!options || !options->is_object() || options->empty()) return nullptr;
  auto vendor = options->find("VendorData");
  if (vendor != options->end() && vendor->is_object() && dohUrlIn(*vendor)) return &*vendor;
  if (dohUrlIn(*options)) return &*options;
  return nullptr;
}

// A configured value for an error message: its JSON text, cut short.
std::string shown(const Options& value) {
  constexpr std::size_t kMaxShown = 80;
  // The replace handler substitutes invalid UTF-8; the default handler would throw while an error
  // message is being built.
  std::string text = value.dump(-1, ' ', false, Options::error_handler_t::replace);
  // A 200-byte text becomes 83 bytes: the first 80 and three dots.
  if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "...";
  return text;
}

}  // namespace

std::shared_ptr<DNSProxyProvider> DNSProxyProvider::create(std::shared_ptr<TaskRuntime> tasks,
                                                           ResolverFactory factory,
                                                           ResolverLayer layer) {
  // The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr is
  // what makes the inherited weak_from_this and shared_from_this usable.
  return std::shared_ptr<DNSProxyProvider>(
      new DNSProxyProvider(std::move(tasks), std::move(factory), std::move(layer)));
}

DNSProxyProvider::DNSProxyProvider(std::shared_ptr<TaskRuntime> tasks, ResolverFactory factory,
                                   ResolverLayer layer)
    : logger_(kLogSubsystem, "provider"),
      tasks_(std::move(tasks)),
      factory_(std::move(factory)),
      layer_(std::move(layer)) {}

std::optional<std::string> DNSProxyProvider::resolveDohEndpoint(
    const std::optional<Options>& options) {
  const Options* dictionary = dohDictionary(options);
  if (dictionary == nullptr) return std::nullopt;
  return dohUrlIn(*dictionary);
}

DNSProxyProvider::Fallbacks DNSProxyProvider::resolveFallbackEndpoints(
    const std::optional<Options>& options) {
  Fallbacks result;
  const Options* dictionary = dohDictionary(options);
  // A missing resolver URL is no fallback error; startProxy has already refused such options with
  // code 1.
  if (dictionary == nullptr) return result;
  auto list = dictionary->find(kFallbackKey);
  if (list == dictionary->end()) return result;
  // Comparing addresses tells which dictionary was chosen, so that messages name the full key, for
  // example VendorData.fallbackDohUrls[0].
  const std::string where = dictionary == &*options ? "" : "VendorData.";
  if (!list->is_array()) {
    result.error = "startProxy: " + where + kFallbackKey + " must be an array of https URLs, not " +
                   shown(*list);
    return result;
  }
  // The size is checked before the entries, so nine malformed entries are reported as too many.
  // Exactly eight pass.
  if (list->size() > kMaxFallbackUrls) {
    result.error = "startProxy: " + where + kFallbackKey + " holds " +
                   std::to_string(list->size()) + " URLs, at most " +
                   std::to_string(kMaxFallbackUrls) + " are allowed";
    return result;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Options& entry = (*list)[i];
    if (!entry.is_string() || !isHttpsUrl(entry.get_ref<const std::string&>())) {
      result.error = "startProxy: " + where + kFallbackKey + "[" + std::to_string(i) +
                     "] is not an https URL: " + shown(entry);
      result.urls.clear();
      return result;
    }
    result.urls.push_back(entry.get<std::string>());
  }
  return result;
}

std::variant<std::vector<std::string>, std::string> DNSProxyProvider::resolveBootstrapServers(
    const std::optional<Options>& options) {
  if (!options || !options->is_object()) return std::vector<std::string>{};
  const Options* value = nullptr;
  auto vendor = options->find("VendorData");
  if (vendor != options->end() && vendor->is_object()) {
    // The mere presence of the key decides, even with a null or mistyped value. Unlike the
    // fallbacks, this does not depend on which dictionary supplied dohUrl.
    if (auto it = vendor->find("bootstrapDns"); it != vendor->end()) value = &*it;
  }
  if (value == nullptr) {
    if (auto it = options->find("bootstrapDns"); it != options->end()) value = &*it;
  }
  if (value == nullptr) return std::vector<std::string>{};
  if (!value->is_array()) return std::string("expected an array of \"ADDR[:PORT]\" texts");
  std::vector<std::string> servers;
  for (const Options& entry : *value) {
    if (!entry.is_string()) return std::string("expected an array of \"ADDR[:PORT]\" texts");
    auto parsed = parseBootstrapServer(entry.get_ref<const std::string&>());
    if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
    // Storing the parsed form spells out the defaults: "::1" becomes "[::1]:53".
    servers.push_back(toString(std::get<BootstrapServer>(parsed)));
  }
  return servers;
}

std::string DNSProxyProvider::completeDohPath(const std::string& url) {
  return dnsproxy::completeDohPath(url);
}

void DNSProxyProvider::startProxy(const std::optional<Options>& options,
                                  std::function<void(OptError)> done) {
  std::optional<std::string> url = resolveDohEndpoint(options);
  if (!url) {
    FlowError error{kErrorDomain, 1, kStartErrorText};
    // Logged before done, because the error is moved into the handler.
    logger_.error(error.localizedDescription);
    done(std::move(error));
    return;
  }
  Fallbacks fallbacks = resolveFallbackEndpoints(options);
  if (!fallbacks.error.empty()) {
    FlowError error{kErrorDomain, kBadConfigurationCode, fallbacks.error};
    logger_.error(error.localizedDescription);
    done(std::move(error));
    return;
  }
  auto bootstrap = resolveBootstrapServers(options);
  if (auto* problem = std::get_if<std::string>(&bootstrap)) {
    FlowError error{kErrorDomain, kBadConfigurationCode, kBootstrapErrorText + *problem};
    logger_.error(error.localizedDescription);
    done(std::move(error));
    return;
  }
  std::string endpoint = completeDohPath(*url);
  UpstreamOptions upstream;
  upstream.bootstrapServers = std::get<std::vector<std::string>>(std::move(bootstrap));
  for (const std::string& fallback : fallbacks.urls) {
    upstream.fallbackEndpoints.push_back(completeDohPath(fallback));
    logger_.info("startProxy fallback endpoint=" + redactedUrl(upstream.fallbackEndpoints.back()));
  }
  // The factory and the layer run without resolverMu_, so building a resolver does not hold up
  // handleNewFlow.
  std::shared_ptr<Resolver> resolver = factory_(endpoint, kRequestTimeoutSeconds, upstream);
  if (layer_) {
    std::vector<std::string> urls{endpoint};
    urls.insert(urls.end(), upstream.fallbackEndpoints.begin(), upstream.fallbackEndpoints.end());
    auto layered = layer_(std::move(resolver), options, urls);
    if (auto* problem = std::get_if<std::string>(&layered)) {
      FlowError error{kErrorDomain, kBadConfigurationCode, "startProxy: " + *problem};
      logger_.error(error.localizedDescription);
      done(std::move(error));
      return;
    }
    resolver = std::get<std::shared_ptr<Resolver>>(std::move(layered));
  }
  {
    std::lock_guard lock(resolverMu_);
    // Until this swap flows still get the old resolver; afterwards the local variable holds it.
    resolver_.swap(resolver);
  }
  resolver.reset();  // the previous resolver, released outside the lock
  logger_.info("startProxy ok endpoint=" + redactedUrl(endpoint));
  if (!upstream.bootstrapServers.empty()) {
    std::string list;
    for (const std::string& server : upstream.bootstrapServers) {
      list += (list.empty() ? "" : ",") + server;
    }
    logger_.info("bootstrap DNS " + list);
  }
  // The new resolver is already in place and no lock is held, so the handler may call
  // handleNewFlow or stopProxy directly.
  done(std::nullopt);
}

void DNSProxyProvider::stopProxy(std::int64_t reason, std::function<void()> done) {
  logger_.info("stopProxy reason=" + std::to_string(reason));
  std::shared_ptr<Resolver> previous;
  {
    std::lock_guard lock(resolverMu_);
    // Without a running resolver this swaps null for null, so a repeated stop is harmless. Flows
    // already accepted keep the resolver alive through their own references.
    resolver_.swap(previous);
  }
  previous.reset();
  done();
}

void DNSProxyProvider::noteDroppedMessages(std::size_t count) {
  metrics::add(metrics::Counter::kDroppedMalformed, count);
  // The metric receives each count at once; the log line appears only when add returns a number,
  // and prints that number.
  if (auto report = droppedMessages_.add(count, ThrottledCount::Clock::now())) {
    logger_.error("dropped " + std::to_string(*report) +
                  " malformed DNS queries (not sent to the resolver)");
  }
}

bool DNSProxyProvider::handleNewFlow(const std::shared_ptr<Flow>& flow) {
  std::shared_ptr<Resolver> resolver;
  {
    std::lock_guard lock(resolverMu_);
    // The copy keeps the resolver alive for this flow even if a stop or restart swaps it out right
    // after the lock is released.
    resolver = resolver_;
  }
  if (!resolver) return false;
  if (auto udp = std::dynamic_pointer_cast<UDPFlow>(flow)) {
    handleUDP(std::move(udp), std::move(resolver));
    return true;
  }
  if (auto tcp = std::dynamic_pointer_cast<TCPFlow>(flow)) {
    handleTCP(std::move(tcp), std::move(resolver));
    return true;
  }
  // Reached for a flow of neither kind, and for a null pointer, since both casts then yield null.
  return false;
}

}  // namespace vantelmoor::dnsproxy
