// Decoding of the import route's JSON body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantelmoor::daemon {

struct ImportConfigRequest {
  std::string content;
  std::string name;
};

// Decodes the first JSON value of body into the request; none when the body
// cannot be decoded (the route then answers 400 "invalid JSON body").
std::optional<ImportConfigRequest> decodeImportRequest(std::string_view body);

// The body of the library's select and remove routes, {"name":"home"}: the
// name, decoded with the same rules; none when the body cannot be decoded or
// its "name" is missing or not a string.
std::optional<std::string> decodeNameRequest(std::string_view body);

}  // namespace vantelmoor::daemon
