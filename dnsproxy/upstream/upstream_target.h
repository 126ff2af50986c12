// What an engine needs of each of its URLs before it connects: where
// requests go, and the TLS client settings.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "upstream_exchange.h"

namespace vantelmoor::dnsproxy::upstream {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// The resolver URL split into where to connect and what to ask for, or
// none with `problem` saying why it cannot be used ("invalid resolver URL",
// "unsupported URL scheme \"x\" (only https)", "resolver URL without a
// host").
std::optional<Target> parseTarget(const std::string& endpoint, std::string& problem);

// The client TLS settings: verification always on, against the PEM bundle
// named by SSL_CERT_FILE when it is set, else the system store; TLS 1.2 at
// least; ALPN h2 then http/1.1; read-ahead. Null with `problem` set when
// they cannot be made.
SslCtx makeSslContext(std::string& problem);

}  // namespace vantelmoor::dnsproxy::upstream
