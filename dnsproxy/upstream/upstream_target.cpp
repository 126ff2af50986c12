/*
 * Splits a resolver URL into connection parts and builds the OpenSSL client context. Both
 * functions fail alike, with an empty result and the reason in `problem`, which stays untouched on
 * success. They share no state.
 */
#include "upstream_target.h"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>

#include "doh_url.h"

namespace vantelmoor::dnsproxy::upstream {

std::optional<Target> parseTarget(const std::string& endpoint, std::string& problem) {
  const std::optional<UrlParts> url = splitUrl(endpoint);
  if (!url) {
    problem = "invalid resolver URL";
    return std::nullopt;
  }
  if (url->scheme != "https") {
    problem = "unsupported URL scheme \"" + url->scheme + "\" (only https)";
    return std::nullopt;
  }
  Target target;
  target.host = url->host;
  target.port = url->port;
  if (target.host.empty()) {
    problem = "resolver URL without a host";
    return std::nullopt;
  }
  // Built before the brackets come off, because an IPv6 authority needs them: host "[::1]" with
  // port "8443" gives authority "[::1]:8443" and then host "::1".
  target.authority = target.host + (target.port == "443" ? "" : ":" + target.port);
  if (target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  // Parsing serves only as a test; the error_code overload reports a plain name without throwing.
  boost::system::error_code ec;
  boost::asio::ip::make_address(target.host, ec);
  target.hostIsAddress = !ec;
  target.path = url->path.empty() ? "/" : url->path;
  if (url->query) target.path += "?" + *url->query;
  return target;
}

SslCtx makeSslContext(std::string& problem) {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    problem = "TLS setup failed";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const char* bundle = std::getenv("SSL_CERT_FILE");
  // An empty variable counts as unset, but a bundle that fails to load is an error, with no
  // fallback to the system store.
  if (bundle != nullptr && *bundle != '\0') {
    if (SSL_CTX_load_verify_locations(ctx.get(), bundle, nullptr) != 1) {
      problem = std::string("cannot load the CA bundle ") + bundle;
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    problem = "cannot load the system CA store";
    return nullptr;
  }
  // Each name follows its length byte, in order of preference.
  static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

}  // namespace vantelmoor::dnsproxy::upstream
