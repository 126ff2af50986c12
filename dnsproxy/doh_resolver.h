// DNS-over-HTTPS client (RFC 8484, POST): one resolver URL, opaque messages.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform.h"

namespace vantelmoor::dnsproxy {

struct DoHError {
  enum class Kind { transport, invalidResponse };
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

// Builds the libcurl-backed DoH resolver for the URL (full URL, used as is)
// with requestTimeout seconds without data and twice that for the whole
// exchange.
std::shared_ptr<Resolver> makeDoHResolver(const std::string& endpoint, double requestTimeout);

}  // namespace vantelmoor::dnsproxy
