/*
 * Checks a parsed HTTP header against the Host rules and then the Transfer-Encoding rule, and
 * returns either the first refusal or a Request filled with the fields the router needs.
 */
#include "http_request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <string_view>

namespace vantelmoor::daemon {
namespace {

namespace http = boost::beast::http;

// True when the request's Transfer-Encoding, if any, is exactly "chunked"
// (the one coding the server decodes).
bool transferCodingIsSupported(const HttpMessage& message) {
  std::size_t fields = 0;
  for (const auto& field : message) {
    if (field.name() != http::field::transfer_encoding) continue;
    // A second field is refused even if both say chunked.
    if (++fields > 1) return false;
    std::string_view value = field.value();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The whole value has to match, so "gzip, chunked" and an empty value fail, while "Chunked"
    // passes.
    if (!boost::beast::iequals(value, "chunked")) return false;
  }
  return true;
}

}  // namespace

std::variant<Request, HttpRefusal> makeRequest(const HttpMessage& message) {
  const auto hosts = message.count(http::field::host);
  // Beast gives the version as major times ten plus minor, so 11 is HTTP/1.1, and 10 may omit
  // Host.
  if (message.version() >= 11 && hosts == 0) {
    return HttpRefusal{400, "400 Bad Request: missing required Host header"};
  }
  if (hosts > 1) return HttpRefusal{400, "400 Bad Request: too many Host headers"};
  if (!transferCodingIsSupported(message)) {
    return HttpRefusal{501, "501 Not Implemented: unsupported transfer coding"};
  }

  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // With several fields find yields the first; with none, authorization stays unset.
  if (auto it = message.find(http::field::authorization); it != message.end()) {
    request.authorization = std::string(it->value());
  }
  return request;
}

}  // namespace vantelmoor::daemon
