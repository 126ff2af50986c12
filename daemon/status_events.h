// The status event stream (GET /v1/wireguard/events): every connected
// watcher gets the current record, then each change of it, as
// text/event-stream events.
//
// The hub keeps only the latest record (already encoded, shared by every
// watcher) and its change number. A watcher has at most one write on its
// socket at a time; when that write completes it sends the newest record it
// has not sent yet, so a slow reader skips intermediate records but never
// the last one, and never holds anyone else up. Watchers are plain Asio
// objects on the server's I/O thread: no thread and no queue of their own.
// While at least one watcher is connected the hub asks the service to
// refresh the record from the runtime every refresh period (one call for all
// watchers, the next period counted from the end of the previous call).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "status.h"

namespace vantelmoor::daemon {

// A control connection, TCP or Unix alike.
using StreamSocket = boost::asio::generic::stream_protocol::socket;

struct StatusEventsOptions {
  std::chrono::milliseconds refreshPeriod{5000};     // runtime refresh while watched
  std::chrono::milliseconds keepAlivePeriod{15000};  // ": keep-alive" comment lines
};

// One event: "event: status\ndata: " + the record's JSON (with its line
// feed, the bytes writeJSON writes) + "\n".
std::string encodeStatusEvent(const WireGuardStatus& status);

class StatusEvents {
 public:
  // The blocking calls the hub makes; each runs through runBlocking, never
  // on the I/O thread.
  struct Source {
    // The current record, taken as GET /v1/wireguard/status takes it, with
    // its change number.
    std::function<NumberedStatus()> snapshot;
    // Refreshes the record from the runtime unless an operation is pending;
    // a change reaches the hub through publish.
    std::function<void()> refresh;
  };
  // Runs a job on some other thread; false when it could not be queued.
  using BlockingRunner = std::function<bool(std::function<void()>)>;

  // executor: the I/O thread's; every member below except publish must be
  // called there.
  StatusEvents(boost::asio::any_io_executor executor, Source src, BlockingRunner runBlocking,
               StatusEventsOptions options);
  // Ends every stream. Must run on the I/O thread or after it has stopped.
  ~StatusEvents();
  StatusEvents(const StatusEvents&) = delete;
  StatusEvents& operator=(const StatusEvents&) = delete;

  // The record's change callback for the service: called with each changed
  // record and its (increasing) change number, from any thread, possibly
  // under the service's locks. Encodes the event, stores it as the latest and
  // posts one wake-up to the I/O thread (one for any number of calls that
  // come before it runs). Never blocks on I/O; harmless after shutdown and
  // after the hub is gone.
  std::function<void(const WireGuardStatus&, std::uint64_t)> publisher() const;

  // Takes over a connection whose request asked for the stream: writes the
  // response header (HTTP/httpVersion, close-delimited body), then the
  // current record, then every change, keep-alive comments in between, until
  // the client goes away or shutdown. Called on the I/O thread.
  void addWatcher(StreamSocket socket, unsigned httpVersion);

  // Closes the watcher whose last write completed longest ago (a reader
  // that stopped reading comes first); false when there is none. For the
  // server's descriptor budget. Called on the I/O thread.
  bool closeLeastRecentlyActive();

  // Ends every stream at once, stops the timers; later watchers are closed
  // as they come. Called on the I/O thread. Idempotent.
  void shutdown();

  // Connected watchers (I/O thread).
  std::size_t watchers() const;

  class Watcher;  // one stream, defined in the .cpp

 private:
  struct Shared;

  void wakeAll();
  void startSnapshot();
  void armRefresh();
  void armKeepAlive();
  void remove(Watcher* w);

  boost::asio::any_io_executor executor_;
  Source source_;
  BlockingRunner runBlocking_;
  StatusEventsOptions options_;
  std::shared_ptr<Shared> shared_;  // the part other threads touch
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::vector<std::weak_ptr<Watcher>> awaitingFirst_;  // for the next snapshot
  // The latest record as the I/O thread knows it.
  std::shared_ptr<const std::string> latest_;
  std::uint64_t latestChange_ = 0;
  boost::asio::steady_timer refreshTimer_;
  boost::asio::steady_timer keepAliveTimer_;
  bool snapshotRunning_ = false;
  bool refreshArmed_ = false;
  bool refreshRunning_ = false;
  bool keepAliveArmed_ = false;
  bool stopped_ = false;

  friend class Watcher;
};

}  // namespace vantelmoor::daemon
