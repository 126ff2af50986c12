// Feeds arbitrary bytes through the provider configuration path: the file
// parser, the choice of the resolver URL and the completion of its path,
// checking what must hold for every input:
// - a refused file has an error naming its source;
// - a chosen URL is one of the configured "dohUrl" texts, unaltered, and is
//   written with the scheme "https";
// - completing the path keeps the URL an https URL that the provider would
//   choose again, keeps every byte before the path's end, and is idempotent;
// - fallback URLs are either refused with a reason and none kept, or each
//   is an https URL the provider would take as its resolver URL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "command_line.h"
#include "provider.h"

namespace {

using vantelmoor::dnsproxy::DNSProxyProvider;
using vantelmoor::dnsproxy::Options;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

bool isConfigured(const Options& options, const std::string& url) {
  auto vendor = options.find("VendorData");
  if (vendor != options.end() && vendor->is_object()) {
    auto inner = vendor->find("dohUrl");
    if (inner != vendor->end() && inner->is_string() && *inner == url) return true;
  }
  auto top = options.find("dohUrl");
  return top != options.end() && top->is_string() && *top == url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Any text at all through the path completion: must not crash.
  (void)DNSProxyProvider::completeDohPath(std::string(text));

  auto config = vantelmoor::dnsproxy::parseProviderConfig(text, "fuzz.json");
  if (!config.options) {
    check(config.error.rfind("fuzz.json: ", 0) == 0, "error names the source");
    return 0;
  }
  check(config.options->is_object(), "a configuration is an object");
  auto url = DNSProxyProvider::resolveDohEndpoint(config.options);
  if (!url) return 0;
  check(url->rfind("https:", 0) == 0, "scheme written https");
  check(isConfigured(*config.options, *url), "the URL is a configured text, unaltered");

  const auto fallbacks = DNSProxyProvider::resolveFallbackEndpoints(config.options);
  check(fallbacks.error.empty() || fallbacks.urls.empty(), "a refusal keeps no fallback");
  check(fallbacks.urls.size() <= DNSProxyProvider::kMaxFallbackUrls, "fallbacks bounded");
  for (const std::string& fallback : fallbacks.urls) {
    check(DNSProxyProvider::resolveDohEndpoint(Options{{"dohUrl", fallback}}) == fallback,
          "a fallback is a usable https URL");
  }

  std::string completed = DNSProxyProvider::completeDohPath(*url);
  std::size_t pathEnd = url->find_first_of("?#");
  if (pathEnd == std::string::npos) pathEnd = url->size();
  check(completed.compare(0, pathEnd, *url, 0, pathEnd) == 0, "bytes before the path end kept");
  check(completed.size() >= url->size(), "nothing removed");
  check(DNSProxyProvider::completeDohPath(completed) == completed, "completion is idempotent");
  check(DNSProxyProvider::resolveDohEndpoint(Options{{"dohUrl", completed}}) == completed,
        "the completed URL is still a usable https URL");
  return 0;
}
