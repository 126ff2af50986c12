// What the relays ask of a resolver, and what they get back: the interface
// the provider is built on, free of any resolver's implementation. The
// DNS-over-HTTPS resolver (upstream/doh_resolver.h) implements it; tests
// and the program hand the provider a factory for one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace vantelmoor::dnsproxy {

struct DoHError {
  enum class Kind { kTransport, kInvalidResponse };
  Kind kind;
  std::string payload;

  // "DoH transport error: <payload>" or "DoH response error: <payload>".
  std::string errorDescription() const;
  // The platform error object used to close a flow with this error.
  FlowError toFlowError() const;
  bool operator==(const DoHError&) const = default;
};

// What a query completes with: the answer, or an error (exactly one is set).
struct QueryResult {
  std::optional<Bytes> answer;
  std::optional<DoHError> error;
};

// Anything that resolves one DNS message: the DoH resolver, or a fake.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Resolves one DNS message. done is called exactly once, on a thread of the
  // resolver's choosing, never from inside query(). Safe to call from any
  // thread, any number of times concurrently. In-flight queries complete
  // even if the caller drops its last reference to the resolver.
  virtual void query(Bytes message, std::function<void(QueryResult)> done) = 0;
};

// Where queries may go besides the resolver URL, and how the URLs' host
// names are found.
struct UpstreamOptions {
  // Further resolver URLs (full URLs, used as is), in order: taken when
  // the current one cannot be reached (see DoHResolver).
  std::vector<std::string> fallbackEndpoints;
  // DNS servers, "ADDR" or "ADDR:PORT" ("[ADDR]:PORT" for IPv6), that
  // alone resolve the resolver URLs' host names; empty: the system's
  // resolver. An unusable entry makes every query fail as transport.
  std::vector<std::string> bootstrapServers;
  bool operator==(const UpstreamOptions&) const = default;
};

// Builds the resolver for the URL (full URL, used as is) with
// requestTimeout seconds without data and twice that for the whole
// exchange.
using ResolverFactory = std::function<std::shared_ptr<Resolver>(
    const std::string& url, double requestTimeout, const UpstreamOptions& upstream)>;

}  // namespace vantelmoor::dnsproxy
