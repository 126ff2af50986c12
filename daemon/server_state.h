// The control API's HTTP server's state: listeners, connections, the
// blocking-call pool and the shutdown's timers, shared by the server
// (http_server.cpp) and its connections (http_session.cpp). Below both: it
// knows connections only by name.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "blocking_pool.h"
#include "control_api.h"
#include "server_options.h"
#include "status_events.h"
#include "unauthenticated_pool.h"
#include "unix_listener.h"

namespace vantelmoor::daemon {

namespace net = boost::asio;
using Tcp = net::ip::tcp;
using Stream = net::generic::stream_protocol;
using boost::system::error_code;

// Header bytes a connection may send before it has shown the token: the
// token is in the header, and a client that needs more is not ours.
inline constexpr std::size_t kUnauthenticatedHeaderLimit = 16 * 1024;
// Connections that have not shown the token yet kept on each listener...
inline constexpr std::size_t kMaxUnauthenticated = 256;
// ... each safe from being pushed out by newer ones for this long: a
// client sends its header within this time.
inline constexpr std::chrono::seconds kUnauthenticatedMinAge{1};
// When all of them are younger, newcomers wait in a queue of this many,
// the oldest closed for each new one.
inline constexpr std::size_t kBriefUnauthenticated = 1024;

class HttpSession;
using WaitingConnections = UnauthenticatedPool<HttpSession>;

// The server's state, touched only on the I/O thread.
struct ServerState {
  ServerState(const ControlApi& h, ServerOptions o)
      : handler(h), options(o), pool(o.maxBlockingCalls, o.poolIdle) {}

  // Accepts on the TCP listener, or on the Unix one (local true).
  void accept(bool local);
  void onAccept(bool local, const error_code& ec, StreamSocket socket);
  // A log line, at most once a minute per listener, when connections of
  // the brief queue were closed before their header came.
  void reportPushedOut(bool local);
  void beginShutdown();
  void activeChanged(bool nowActive);
  void finish(ServerOutcome o);
  // Closes the least recently active connection that is not inside a
  // request; false when there is none.
  bool evictIdle();
  // Makes room for one more connection: an idle connection goes, else the
  // least recently active event-stream watcher. False when neither exists.
  bool makeRoom();
  // Connections and event-stream watchers: each holds a descriptor.
  std::size_t openConnections() const;

  const ControlApi& handler;
  const ServerOptions options;
  // Declared before the io_context: connections still referenced by its
  // handlers unregister themselves when it is destroyed.
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> sessions;
  // Connections that have not shown the token yet, one pool per listener:
  // clients of the control socket (already filtered by its mode and group)
  // never compete with whoever else reaches the TCP port.
  WaitingConnections tcpWaiting{kMaxUnauthenticated, kUnauthenticatedMinAge, kBriefUnauthenticated};
  WaitingConnections localWaiting{kMaxUnauthenticated, kUnauthenticatedMinAge,
                                  kBriefUnauthenticated};
  net::io_context ioc{1};
  StreamAcceptor acceptor{ioc};
  StreamAcceptor unixAcceptor{ioc};  // open with --control-socket
  // The control socket's file as bound, removed at shutdown if still ours.
  SocketFile unixSocketFile;
  net::signal_set signals{ioc};
  net::steady_timer graceTimer{ioc};
  net::steady_timer acceptRetry{ioc};
  net::steady_timer unixAcceptRetry{ioc};
  std::chrono::milliseconds acceptBackoff{0};
  // What the last reportPushedOut line of each listener said, and when.
  struct PushedOutReport {
    std::uint64_t reported = 0;
    std::chrono::steady_clock::time_point at{};
  };
  PushedOutReport tcpReport;
  PushedOutReport localReport;
  BlockingPool pool;
  // Destroyed before the pool and the io_context it uses.
  std::unique_ptr<StatusEvents> events;
  std::size_t active = 0;  // connections inside a request
  bool stopping = false;
  bool finished = false;
  ServerOutcome result = ServerOutcome::kShutdown;
  std::string error;
};

// System error texts in the lower-case form our log lines use.
std::string errorText(const error_code& ec);

}  // namespace vantelmoor::daemon
