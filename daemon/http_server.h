// The control API's HTTP/1.1 server on the IPv4 loopback address.
//
// One thread (the one that calls run) does all socket I/O. Requests whose
// answer needs a service call run that call on a blocking-call pool, so a
// call that blocks for minutes holds one pool thread and its own connection,
// nothing else; idle connections hold no thread at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control_api.h"
#include "server_options.h"
#include "status_events.h"

namespace vantelmoor::daemon {

struct ServerState;  // the server's state (server_state.h)

class HttpServer {
 public:
  using Outcome = ServerOutcome;

  // handler must outlive the server and every job it hands out.
  HttpServer(const ControlApi& handler, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // From now on the first SIGINT or SIGTERM starts the graceful shutdown;
  // neither ends the process by its default action any more.
  void watchSignals();

  // Serves GET /v1/wireguard/events: the hub runs on the server's I/O thread
  // and makes its blocking calls (snapshot, refresh) on the blocking-call
  // pool; shutdown ends every stream at once. Returns the change callback
  // to hand to the service (TunnelService::setStatusObserver). Call once,
  // before run; without it the route answers 503.
  std::function<void(const WireGuardStatus&, std::uint64_t)> enableStatusEvents(
      StatusEvents::Source src, StatusEventsOptions options);

  // For other watchers on the server's I/O thread: its executor, and the
  // blocking-call pool (false when the job could not be queued, e.g. after
  // shutdown began).
  boost::asio::any_io_executor executor();
  bool runBlocking(std::function<void()> job);

  // Opens the listening sockets (TCP, and the Unix one when asked for);
  // on failure returns the error's text.
  std::optional<std::string> listen();

  // Serves on the calling thread until shutdown or failure. Requests in
  // progress when the shutdown begins get shutdownGrace to finish and are
  // answered when they do. On kDeadlineExceeded the line "daemon shutdown
  // error: context deadline exceeded" has been logged and service calls may
  // still be running: the caller ends what they wait for (the helpers) and
  // the process, without destroying the server.
  Outcome run();
  const std::string& error() const;

  // Ends the pool's idle threads and blocks SIGINT and SIGTERM, so that the
  // process can tear down without a late signal ending it. Call after
  // run() returned kShutdown.
  void quiesce();

 private:
  std::unique_ptr<ServerState> impl_;
};

}  // namespace vantelmoor::daemon
