// The /metrics endpoint: a small HTTP/1.1 server (Boost.Beast) on its own
// thread that answers "GET /metrics" with the text a callback renders
// (Prometheus text format 0.0.4), 404 for other paths and 405 for other
// methods. One request per connection; a client has kRequestDeadline to
// send it and kAnswerDeadline to take the answer; at most kMaxConnections
// are open at once. At that cap a new client closes the oldest one still
// sending its request (clients that connect and send nothing never keep a
// scrape out); only while every open one is taking its answer do new
// clients wait in the backlog.
#pragma once

#include <chrono>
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
  static constexpr std::size_t kMaxConnections = 64;
  static constexpr std::chrono::milliseconds kRequestDeadline{1000};
  static constexpr std::chrono::milliseconds kAnswerDeadline{5000};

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
  // Whether it listens on a loopback address only (127.0.0.0/8, ::1).
  bool loopbackOnly() const { return loopback_; }

  struct Impl;

 private:
  MetricsServer() = default;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
  std::string local_;
  bool loopback_ = false;
};

}  // namespace vantelmoor::dnsproxy::metrics
