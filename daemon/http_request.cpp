#include "http_request.h"

#include <boost/beast/http/field.hpp>
#include <utility>

namespace vantelmoor::daemon {

namespace http = boost::beast::http;

std::variant<Request, HttpRefusal> makeRequest(HttpMessage& message) {
  const auto hosts = message.count(http::field::host);
  if (message.version() >= 11 && hosts == 0) {
    return HttpRefusal{400, "400 Bad Request: missing required Host header"};
  }
  if (hosts > 1) return HttpRefusal{400, "400 Bad Request: too many Host headers"};

  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  if (auto it = message.find(http::field::authorization); it != message.end()) {
    request.authorization = std::string(it->value());
  }
  request.body = std::move(message.body());
  return request;
}

}  // namespace vantelmoor::daemon
