// A TCP relay on 127.0.0.1 between a client and a server that can break the
// connections it carries the ways networks break them: silently (every byte
// dropped, no FIN, no RST, as after a suspend or a change of network), by
// a reset, or by refusing new connections for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace vantelmoor::dnsproxy::testing {

// Runs its own I/O thread; every method may be called from any thread and
// returns once the relay's thread has done it.
class FaultRelay {
 public:
  // Relays each accepted connection to 127.0.0.1:upstreamPort. Throws if
  // the port cannot be opened.
  explicit FaultRelay(std::uint16_t upstreamPort);
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Every connection open now goes silent for the client: what it sends is
  // dropped, nothing comes back, no FIN, no RST (the server's side is
  // closed). Connections accepted later relay.
  void blackHoleOpenConnections();
  // Every connection open now loses every packet, both ways, in the
  // kernel (an nftables table of the relay's own, removed with the relay):
  // unlike blackHoleOpenConnections, the client's kernel sees its bytes go
  // unacknowledged, as after a real loss of the path. False when the table
  // cannot be installed (not root, no nft): the test should skip.
  bool dropOpenConnectionsInTheKernel();
  // Every connection open now is reset (RST to the client).
  void resetOpenConnections();
  // Stops listening (connects are refused) / listens again on the same
  // port (false if it was taken meanwhile).
  void stopListening();
  bool startListening();
  // Connections accepted so far.
  std::size_t accepted() const { return accepted_.load(); }
  // Blocks until at least n connections were accepted; false if `limit`
  // passes first.
  bool waitForAccepted(std::size_t n, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex acceptedMu_;
  mutable std::condition_variable acceptedChanged_;
  std::thread thread_;
  bool tableInstalled_ = false;
};

}  // namespace vantelmoor::dnsproxy::testing
