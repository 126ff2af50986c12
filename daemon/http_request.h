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

// The router's Request made from a parsed header: the method, the target and
// the first "Authorization" value; the body is the caller's to add once it
// has been read. Or the refusal for a header the server does not take: an
// HTTP/1.1 request without Host, any request with more than one (400), a
// Transfer-Encoding other than exactly one "chunked" (501). Pure: no I/O.
std::variant<Request, HttpRefusal> makeRequest(const HttpMessage& message);

}  // namespace vantelmoor::daemon
