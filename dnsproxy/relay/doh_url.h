// Resolver URLs as configured: the one place that reads them with
// libcurl's URL parser.
#pragma once

#include <optional>
#include <string>

namespace vantelmoor::dnsproxy {

// Whether text parses as an absolute URL whose scheme is spelled "https"
// exactly.
bool isHttpsUrl(const std::string& text);

// The URL with "dns-query" appended to its path unless the path already
// ends so (with or without a trailing slash); every other byte as written.
// Text that does not parse as a URL is returned as it is.
std::string completeDohPath(const std::string& url);

// The URL as it may be shown (metrics labels, log lines): a user name,
// password or login options replaced by "***", every query value by "***"
// and a fragment dropped. The URL exactly as written when it carries none
// of them; "(unreadable URL)" when it does not parse.
std::string redactedUrl(const std::string& url);

// A resolver URL split as the DoH client connects with it.
struct UrlParts {
  std::string scheme;  // lower-cased
  std::string host;    // an IPv6 literal in its brackets
  std::string port;    // decimal, "443" when none is written for https
  std::string path;    // dot segments resolved; may be empty
  std::optional<std::string> query;
};

// The parts of `text`, or none when it does not parse as an absolute URL.
// Unlike the functions above, the path is libcurl's normalised one (dot
// segments resolved): it is what the client asks for.
std::optional<UrlParts> splitUrl(const std::string& text);

}  // namespace vantelmoor::dnsproxy
