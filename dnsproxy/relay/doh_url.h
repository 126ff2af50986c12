// Resolver URLs as configured: the one place that reads them with
// libcurl's URL parser.
#pragma once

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

}  // namespace vantelmoor::dnsproxy
