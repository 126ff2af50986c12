// From a request as Beast parsed it to the control API's Request.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <variant>

#include "control_api.h"

namespace vantelmoor::daemon {

using HttpMessage = boost::beast::http::request<boost::beast::http::string_body>;

// A request refused before routing: the answer's status and its text/plain
// body; the connection closes after it.
struct HttpRefusal {
  unsigned status;
  std::string text;

  bool operator==(const HttpRefusal&) const = default;
};

// The router's Request made from a parsed message (its body is moved out),
// or the refusal for a message that breaks the Host rules: an HTTP/1.1
// request without Host, or any request with more than one. Pure: no I/O.
std::variant<Request, HttpRefusal> makeRequest(HttpMessage& message);

}  // namespace vantelmoor::daemon
