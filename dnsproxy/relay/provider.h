// The DNS proxy provider: lifecycle, configuration, and the UDP and TCP
// relays that serve the flows it accepts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform.h"
#include "resolver.h"
#include "throttled_count.h"

namespace vantelmoor::dnsproxy {

class DNSProxyProvider : public std::enable_shared_from_this<DNSProxyProvider> {
 public:
  // Puts a layer in front of each new resolver (the answer cache): given
  // the resolver, the configuration and the upstream URLs (the primary
  // first), returns the resolver the flows use, or why the configuration
  // is refused.
  using ResolverLayer = std::function<std::variant<std::shared_ptr<Resolver>, std::string>(
      std::shared_ptr<Resolver> resolver, const std::optional<Options>& options,
      const std::vector<std::string>& urls)>;

  // tasks: the shared worker pool (must outlive every task it runs).
  // factory: builds the resolver for each configuration (the program's
  // DNS-over-HTTPS resolver; tests inject fakes).
  // layer: none by default (the flows use the factory's resolver).
  static std::shared_ptr<DNSProxyProvider> create(std::shared_ptr<TaskRuntime> tasks,
                                                  ResolverFactory factory,
                                                  ResolverLayer layer = nullptr);

  // Platform callbacks. Each may be called from any thread, concurrently.
  // startProxy calls done exactly once, before returning.
  void startProxy(const std::optional<Options>& options, std::function<void(OptError)> done);
  // Logs, drops the resolver, calls done() before returning.
  void stopProxy(std::int64_t reason, std::function<void()> done);
  // true = the provider serves the flow from now on. Returns at once.
  bool handleNewFlow(const std::shared_ptr<Flow>& flow);

  // The resolver URL from the options, or none.
  static std::optional<std::string> resolveDohEndpoint(const std::optional<Options>& options);
  // The fallback resolver URLs, as configured: "fallbackDohUrls" beside the
  // "dohUrl" that resolveDohEndpoint takes (in "VendorData" when it comes
  // from there, else at the top level; one elsewhere is not looked at). An
  // absent key is no fallbacks; anything but an array of at most
  // kMaxFallbackUrls texts that each hold an https URL (the dohUrl rules)
  // is refused, and `error` names the problem.
  struct Fallbacks {
    std::vector<std::string> urls;
    std::string error;  // set when refused
  };
  static Fallbacks resolveFallbackEndpoints(const std::optional<Options>& options);
  static constexpr std::size_t kMaxFallbackUrls = 8;
  // The bootstrap DNS servers from the options: "bootstrapDns" in
  // VendorData, else at the top level (none when neither is there), each
  // in its canonical form; or why the value is unusable (not an array of
  // "ADDR[:PORT]" texts).
  static std::variant<std::vector<std::string>, std::string> resolveBootstrapServers(
      const std::optional<Options>& options);
  // Appends "dns-query" to the URL's path unless it already ends so.
  static std::string completeDohPath(const std::string& url);

  const Logger& logger() const { return logger_; }

 private:
  DNSProxyProvider(std::shared_ptr<TaskRuntime> tasks, ResolverFactory factory,
                   ResolverLayer layer);

  // Relays (defined in udp_relay.cpp and tcp_relay.cpp). Each returns at
  // once; the flow then advances through platform callbacks and worker-pool
  // tasks with exactly one operation outstanding per flow. Callbacks hold
  // this provider weakly and do nothing once it is gone; the flow keeps
  // `resolver` for its whole life. Errors end up closing the flow, never
  // returned to the caller.
  void handleUDP(std::shared_ptr<UDPFlow> flow, std::shared_ptr<Resolver> resolver);
  void pumpUDP(std::shared_ptr<UDPFlow> flow, std::shared_ptr<Resolver> resolver);
  void forwardDatagrams(std::shared_ptr<UDPFlow> flow, std::vector<Bytes> datagrams,
                        std::vector<Endpoint> endpoints, std::shared_ptr<Resolver> resolver);
  void handleTCP(std::shared_ptr<TCPFlow> flow, std::shared_ptr<Resolver> resolver);
  void pumpTCP(std::shared_ptr<TCPFlow> flow, Bytes accumulator,
               std::shared_ptr<Resolver> resolver);
  // buffer[start..] is the unframed part of the stream (bytes before start
  // were already framed).
  void drainTCPFrames(std::shared_ptr<TCPFlow> flow, Bytes buffer, std::size_t start,
                      std::shared_ptr<Resolver> resolver);
  // Counts client messages that were not plausible DNS queries and so were
  // dropped instead of being sent to the resolver; logs the count at most
  // once per 10 s. Any thread.
  void noteDroppedMessages(std::size_t count);

 public:
  // Frames a DNS message for TCP: two-byte big-endian length, then the bytes.
  // Returns none when the message is longer than 65,535 bytes.
  static std::optional<Bytes> framedTCP(const Bytes& message);

 private:
  Logger logger_;
  std::shared_ptr<TaskRuntime> tasks_;
  ResolverFactory factory_;
  ResolverLayer layer_;
  std::mutex resolverMu_;  // guards resolver_ (callbacks may run concurrently)
  std::shared_ptr<Resolver> resolver_;
  ThrottledCount droppedMessages_{std::chrono::seconds(10)};
};

}  // namespace vantelmoor::dnsproxy
