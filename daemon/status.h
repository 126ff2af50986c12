// The tunnel's status record and the contract between the service and its
// runtime backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/helper_contract.h"
#include "error.h"

namespace vantelmoor::daemon {

// The five state words (the helper contract's), compared byte for byte.
using common::kStateConnected;
using common::kStateConnecting;
using common::kStateDisconnected;
using common::kStateDisconnecting;
using common::kStateError;

inline bool isWireGuardState(std::string_view word) { return common::isTunnelState(word); }

// How the tunnel's DNS is applied, as the Linux helper reports it (members
// of its own beside the helper contract's): the method ("systemd-resolved",
// "resolvconf", "resolv.conf"), the routing ("full": every name to the
// tunnel's servers; "split": only `domains`) and the split's domains.
struct DnsReport {
  std::string method;
  std::string routing;
  std::vector<std::string> domains;

  bool operator==(const DnsReport&) const = default;
};

// The status record every service operation returns; members in JSON order.
// `dns` is no member of the record: it is written only for clients that ask
// for it (encodeJSON with RecordExtras), after the ten.
struct WireGuardStatus {
  std::string state{kStateDisconnected};
  bool configLoaded = false;
  std::optional<std::string> configName;
  std::string interfaceName;
  std::string runtime;
  bool runtimeAvailable = false;
  std::optional<std::string> endpoint;
  std::optional<std::string> latestHandshakeAt;
  std::optional<std::string> lastError;
  std::int64_t measuredAt = 0;
  std::optional<DnsReport> dns;  // the last report's, absent when it had none

  bool operator==(const WireGuardStatus&) const = default;
};

// A record with its change number: the service numbers every change of its
// record (a new measuredAt alone is no change), starting from 0.
struct NumberedStatus {
  WireGuardStatus status;
  std::uint64_t change = 0;
};

// What a runtime backend reports about the tunnel.
struct RuntimeStatus {
  std::optional<std::string> state;
  std::optional<std::string> endpoint;
  std::optional<std::string> latestHandshakeAt;
  std::optional<DnsReport> dns = std::nullopt;

  bool operator==(const RuntimeStatus&) const = default;
};

// Result of Connect and queryStatus: an optional report and an error.
struct RuntimeResult {
  std::optional<RuntimeStatus> status;
  Error err;
};

// The contract every runtime backend fulfils. All operations are called from
// request tasks of the HTTP server (any thread); see each for its locking.
class RuntimeBackend {
 public:
  virtual ~RuntimeBackend() = default;
  // Cheap, side-effect free, constant for the backend's life (asked under mu).
  virtual bool available() const = 0;
  // Brings the tunnel up; blocks, possibly for minutes. Called with opMu held.
  virtual RuntimeResult connect(const std::string& configPath) = 0;
  // Takes the tunnel down; blocks. Called with opMu held.
  virtual Error disconnect(const std::string& configPath) = 0;
  // A short fixed word naming the runtime kind.
  virtual std::string name() const = 0;
  // The runtime's present view; blocks. Called under mu (or at start-up).
  virtual RuntimeResult queryStatus() = 0;
  // A sentence for the user; asked only when available() is false.
  virtual std::string unavailableReason() const = 0;
};

// Optional second contract; the service discovers it with dynamic_cast.
class ConnectCanceler {
 public:
  virtual ~ConnectCanceler() = default;
  // Callable from another thread while Connect runs (the caller holds mu):
  // ends a running Connect promptly with errConnectCanceled and makes every
  // later Connect fail at once until resetCancel. Never blocks on the child.
  virtual void cancelConnect() = 0;
  // Clears the cancelled condition (called with opMu held).
  virtual void resetCancel() = 0;
};

// Wall-clock time in whole milliseconds since the Unix epoch.
std::int64_t nowMillis();

}  // namespace vantelmoor::daemon
