// The portal hole as the daemon keeps it: opened only on a user's request
// (portal open), through the helper's portal-open, for a few minutes;
// closed at its deadline or at the first handshake through the tunnel after
// it opened, whichever comes first. The helper's nft timeouts close it at
// the deadline even without the daemon; the daemon closes it at the
// handshake and keeps what `status` shows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "helper_backend.h"

namespace vantelmoor::daemon {

// What status shows about the hole.
struct PortalHoleView {
  bool open = false;
  std::int64_t openedAt = 0;  // milliseconds since the Unix epoch
  std::int64_t closesAt = 0;  // the deadline, likewise
  std::string requestedBy;    // who asked, as the log names them
  std::vector<std::string> dnsServers;
  std::string closedBecause;  // after it closed: "deadline", "handshake", "disconnect"

  bool operator==(const PortalHoleView&) const = default;
};

// The "portal" member of the status record when a client asks for it.
std::string encodePortalMember(const PortalHoleView& view);

class PortalHole {
 public:
  // Runs the helper with these arguments (blocking); the clock gives
  // milliseconds since the Unix epoch.
  using Runner = std::function<CommandResult(const std::vector<std::string>&)>;
  using Clock = std::function<std::int64_t()>;

  PortalHole(Runner runner, std::string interfaceName, Clock clock);

  // Opens the hole for `minutes` (reopening an open one from now on),
  // recording the tunnel's latest handshake as it is now. Blocks on the
  // helper. The view, or the helper's failure sentence.
  std::variant<PortalHoleView, std::string> open(int minutes, const std::string& requestedBy,
                                                 const std::optional<std::string>& handshake);

  // One look at the tunnel: closes the hole when its deadline has passed
  // or `handshake` differs from the one at opening (a new handshake). True
  // when this call closed it. Blocks on the helper when it closes.
  bool check(const std::optional<std::string>& handshake);

  // Closes an open hole at once (the tunnel was taken down).
  void close(const std::string& because);

  // The hole's present view (a hole past its deadline reads as closed).
  PortalHoleView view();

 private:
  void closeLocked(const std::string& because);

  Runner runner_;
  std::string interfaceName_;
  Clock clock_;
  std::mutex mu_;
  PortalHoleView view_;
  std::optional<std::string> handshakeAtOpen_;
};

// Looks at the tunnel every `period` while a hole is open, on one thread
// of its own that runs only then; `handshake` (called on that thread)
// reads the tunnel's latest handshake. wake() after an open; the destructor
// ends the thread.
class PortalWatch {
 public:
  using HandshakeSource = std::function<std::optional<std::string>()>;
  PortalWatch(PortalHole& hole, HandshakeSource handshake, std::chrono::milliseconds period);
  ~PortalWatch();
  PortalWatch(const PortalWatch&) = delete;
  PortalWatch& operator=(const PortalWatch&) = delete;

  // Starts the thread for a hole just opened (or nudges a running one).
  // Any thread.
  void wake();

 private:
  void run();

  PortalHole& hole_;
  HandshakeSource handshake_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace vantelmoor::daemon
