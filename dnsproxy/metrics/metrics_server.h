// The /metrics endpoint: a small HTTP/1.1 server (Boost.Beast) on its own
// thread that answers "GET /metrics" with the text a callback renders
// (Prometheus text format 0.0.4), 404 for other paths and 405 for other
// methods. One request per connection; a client has 5 s to send it; at
// most kMaxConnections are served at once (more wait in the backlog).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace vantelmoor::dnsproxy::metrics {

class MetricsServer {
 public:
  // Called on the server's thread for every scrape.
  using Render = std::function<std::string()>;
  static constexpr std::size_t kMaxConnections = 8;

  // listen: "ADDR:PORT" (numeric, "[v6]:PORT" for IPv6) or "PORT" alone
  // (127.0.0.1). Returns the running server, or why it cannot listen.
  static std::variant<std::unique_ptr<MetricsServer>, std::string> start(const std::string& listen,
                                                                         Render render);
  // Stops the thread and closes every connection.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // "ADDR:PORT" it listens on (the actual port when 0 was asked for).
  const std::string& localAddress() const { return local_; }

  struct Impl;

 private:
  MetricsServer() = default;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
  std::string local_;
};

}  // namespace vantelmoor::dnsproxy::metrics
