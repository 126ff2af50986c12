// What the control API's HTTP server is told at construction, and how its
// run ends: the part of the server that both the server's face
// (http_server.h) and its state (server_state.h) need.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vantelmoor::daemon {

struct ServerOptions {
  std::int64_t port = 49172;
  // A Unix socket to serve the same API on as well (--control-socket);
  // empty: none.
  std::string controlSocket;
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds shutdownGrace{5000};
  std::size_t headerLimit = 1 << 20;          // larger header blocks get 431
  std::uint64_t bodyLimit = 8 << 20;          // larger bodies get 413
  std::size_t maxBlockingCalls = 128;         // concurrent service calls
  std::chrono::milliseconds poolIdle{10000};  // idle pool threads end after this
  // Called once on the I/O thread when a signal starts the graceful
  // shutdown, before connections are closed. May be empty.
  std::function<void()> onShutdown;
};

enum class ServerOutcome {
  kShutdown,          // a signal stopped the server; every request finished
  kDeadlineExceeded,  // a signal stopped it; requests were still running
  kFailed,            // accepting failed; the server's error() says why
};

// "127.0.0.1:" followed by the port in decimal.
std::string listenAddress(std::int64_t port);

}  // namespace vantelmoor::daemon
