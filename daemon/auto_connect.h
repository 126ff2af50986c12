// Always-on tunnels (--auto-connect): the user's last intent, kept in the
// state directory, and the start-up connect with its retries.
//
// With auto-connect on, every connect request stores "connect" and every
// disconnect request "disconnect" in STATE_DIR/intent (atomically, only when
// it changes). At start, when the stored intent is "connect" and a
// configuration is loaded, one background thread connects through the
// service as a request would (the record and the events show it the same
// way); a failed attempt is retried after a delay that starts at firstDelay
// and doubles up to maxDelay. Any request sets the delay back to firstDelay
// (and shortens a running wait to it); a disconnect request ends the
// retries. Without auto-connect nothing is stored and nothing runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "tunnel_service.h"

namespace vantelmoor::daemon {

struct AutoConnectOptions {
  bool enabled = false;
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{60000};
};

// The intent file: "connect\n" or "disconnect\n". Anything else (another
// text, a FIFO, a device, a file of more than a few bytes) is logged and
// read as no intent, without blocking and without reading it whole.
std::optional<bool> readStoredIntent(const std::string& stateDir);
Error storeIntent(const std::string& stateDir, bool connect);

class AutoConnect {
 public:
  // The service must outlive this object unless stop() returned false (see
  // there).
  AutoConnect(TunnelService& service, std::string stateDir, AutoConnectOptions options);
  // Ends the retries and waits for a running attempt (as stop without a
  // limit).
  ~AutoConnect();
  AutoConnect(const AutoConnect&) = delete;
  AutoConnect& operator=(const AutoConnect&) = delete;

  // Hooks the intent observer into the service. Call before the service is
  // shared.
  void attach();

  // For the control API's request observer: any request resets the delay.
  // Any thread; never blocks beyond a short lock.
  void onRequest();

  // Starts the background connect when enabled, the stored intent is
  // "connect" and the service has a configuration. Call once, after the
  // control API can take requests (a disconnect request must be able to
  // stop the retries).
  void start();

  // Ends the retries at once, for the start of the shutdown: no further
  // attempt begins, one that is running goes on. Any thread; never blocks
  // beyond a short lock.
  void endRetries();

  // Ends the retries (shutdown) and waits up to grace for an attempt that
  // is still running. False when it still runs: its thread keeps using the
  // service, so the caller must end the process without destroying it.
  bool stop(std::chrono::milliseconds grace);

 private:
  struct State;
  static void run(std::shared_ptr<State> state, TunnelService* service);

  TunnelService& service_;
  const std::string stateDir_;
  const AutoConnectOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace vantelmoor::daemon
