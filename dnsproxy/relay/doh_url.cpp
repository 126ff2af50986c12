// Resolver URLs through libcurl's URL parser.
#include "doh_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>

namespace vantelmoor::dnsproxy {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// The text parsed by libcurl's URL parser, exactly as written (dot segments
// kept); none when it does not parse as an absolute URL.
CurlUrl parseUrl(const std::string& text) {
  if (text.find('\0') != std::string::npos) return nullptr;  // C API would cut it short
  CurlUrl url(curl_url());
  if (!url) return nullptr;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

// The text of one part, or none when the URL has no such part.
CurlText partOf(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlText(text);
}

// Every value of a query ("a=1&b" -> "a=***&***"): the names stay, they
// tell which parameters are set.
std::string redactedQuery(std::string_view query) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string_view item = query.substr(at, end - at);
    const std::size_t equals = item.find('=');
    if (!out.empty() || at > 0) out += '&';
    if (equals != std::string_view::npos) out.append(item.substr(0, equals + 1));
    out += "***";
    if (end == query.size()) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

std::optional<UrlParts> splitUrl(const std::string& text) {
  CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
    CurlText owned(value);
    return std::string(value);
  };
  UrlParts parts;
  parts.scheme = part(CURLUPART_SCHEME).value_or("");
  parts.host = part(CURLUPART_HOST).value_or("");
  parts.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("443");
  parts.path = part(CURLUPART_PATH).value_or("/");
  parts.query = part(CURLUPART_QUERY);
  return parts;
}

// libcurl reports the scheme lower-cased, so the scheme is also compared on
// the text as written: it must be spelled "https" exactly.
bool isHttpsUrl(const std::string& text) {
  constexpr std::string_view kPrefix = "https:";
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  CurlUrl url = parseUrl(text);
  if (!url) return false;
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  CurlText owned(scheme);
  return std::string_view(scheme) == "https";
}

std::string completeDohPath(const std::string& url) {
  CurlUrl parsed = parseUrl(url);
  if (!parsed) return url;  // not a URL: nothing to complete
  char* rawPath = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PATH, &rawPath, 0) != CURLUE_OK) return url;
  CurlText ownedPath(rawPath);
  // Decoded with curl_easy_unescape rather than CURLU_URLDECODE, which
  // refuses paths holding an encoded control byte.
  int decodedLength = 0;
  CurlText decodedText(curl_easy_unescape(nullptr, rawPath, 0, &decodedLength));
  if (!decodedText) return url;
  std::string_view path(decodedText.get(), static_cast<std::size_t>(decodedLength));
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with("/dns-query")) return url;

  // The path ends where the query or the fragment begins (libcurl ends the
  // authority at the first of "/?#", so the first '?' or '#' of the text is
  // never inside the scheme or the authority). Splicing into the text keeps
  // every other byte as configured.
  std::size_t end = url.find_first_of("?#");
  if (end == std::string::npos) end = url.size();
  const bool pathEndsWithSlash = end > 0 && url[end - 1] == '/';
  std::string completed = url.substr(0, end);
  completed += pathEndsWithSlash ? "dns-query" : "/dns-query";
  completed += url.substr(end);
  return completed;
}

std::string redactedUrl(const std::string& url) {
  CurlUrl parsed = parseUrl(url);
  if (!parsed) return "(unreadable URL)";
  bool redacted = false;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    if (!partOf(parsed.get(), part)) continue;
    redacted = true;
    // The password and options go; the user name is shown as "***".
    const char* replacement = part == CURLUPART_USER ? "***" : nullptr;
    if (curl_url_set(parsed.get(), part, replacement, 0) != CURLUE_OK) return "(unreadable URL)";
  }
  if (CurlText query = partOf(parsed.get(), CURLUPART_QUERY)) {
    redacted = true;
    const std::string shown = redactedQuery(query.get());
    if (curl_url_set(parsed.get(), CURLUPART_QUERY, shown.c_str(), 0) != CURLUE_OK) {
      return "(unreadable URL)";
    }
  }
  if (partOf(parsed.get(), CURLUPART_FRAGMENT)) {
    redacted = true;
    curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0);
  }
  if (!redacted) return url;
  CurlText whole = partOf(parsed.get(), CURLUPART_URL);
  return whole ? std::string(whole.get()) : "(unreadable URL)";
}

}  // namespace vantelmoor::dnsproxy
