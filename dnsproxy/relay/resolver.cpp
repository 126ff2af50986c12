/*
 * Turns a DoH error into text with a prefix for its kind, and into a FlowError with code 1 for
 * transport, 2 otherwise.
 */
#include "resolver.h"

namespace vantelmoor::dnsproxy {

namespace {

constexpr const char* kDoHErrorDomain = "VantelmoorDNSProxy.DoHError";

}  // namespace

std::string DoHError::errorDescription() const {
  return (kind == Kind::kTransport ? "DoH transport error: " : "DoH response error: ") + payload;
}

FlowError DoHError::toFlowError() const {
  return FlowError{kDoHErrorDomain, kind == Kind::kTransport ? 1 : 2, errorDescription()};
}

}  // namespace vantelmoor::dnsproxy
