// A scriptable HTTP/2 DoH server on 127.0.0.1 (TLS, ALPN "h2" only) for the
// client's HTTP/2 paths: it answers each request with "answer:" + body, holds
// answers back until a batch of requests is open and then sends the batch in
// reverse order, in one write, and can lower SETTINGS_MAX_CONCURRENT_STREAMS
// once the first request arrives. For the client's socket paths it can stop
// reading behind a gate, with a small receive buffer and a large window (so
// the client's writes back up), and send every frame as a TLS record of its
// own, a pass's records in one write system call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "testing/test_certificate.h"

namespace vantelmoor::dnsproxy::testing {

struct H2ServerScript {
  // Answers wait until this many requests are held (or the expected total
  // has arrived); then they all leave, newest first.
  std::size_t batch = 1;
  // Every request the test will send, so the last partial batch goes too.
  std::size_t expected = 0;
  // When not zero: sent as SETTINGS_MAX_CONCURRENT_STREAMS once the first
  // request has arrived (the initial value is 100); no answer leaves before
  // the client has acknowledged it.
  std::uint32_t lowerMaxStreamsTo = 0;
  // When not zero: on the first connection, GOAWAY (NO_ERROR) goes out as
  // soon as this many requests have arrived, naming the last of them as the
  // last stream; those are answered at once, later ones never.
  std::size_t goawayAfter = 0;
  // The first this many requests (over all connections) are reset with
  // REFUSED_STREAM instead of answered.
  std::size_t refuseFirst = 0;
  // Once, on the first connection that gets there: reading stops when the
  // client has acknowledged the server's SETTINGS, until releaseReading().
  bool holdReading = false;
  // When not zero: SO_RCVBUF of the accepted sockets, in bytes.
  int receiveBuffer = 0;
  // When not zero: the connection's receive window (HTTP/2's initial one is
  // 65,535 bytes), raised by a WINDOW_UPDATE sent with the first SETTINGS.
  std::int32_t connectionWindow = 0;
  // Every frame goes as a TLS record of its own; the records of one pass
  // leave together in one write system call.
  bool recordPerFrame = false;
  // When not zero: answers leave this long after the first of them arrived
  // (a slow server); PINGs are answered at once meanwhile.
  std::chrono::milliseconds answerAfter{0};
  // When not zero: once this many requests have arrived (over all
  // connections), the server sends what the client must take as an error
  // of the whole connection (a DATA frame on stream 0) and answers nothing
  // more on it.
  std::size_t breakConnectionAt = 0;
};

class H2TestServer {
 public:
  // Starts serving one connection after another on its own thread; throws
  // if the port or the certificate cannot be set up.
  H2TestServer(const TestCertificate& certificate, H2ServerScript script);
  ~H2TestServer();
  H2TestServer(const H2TestServer&) = delete;
  H2TestServer& operator=(const H2TestServer&) = delete;

  std::string url() const;
  std::uint16_t port() const { return port_; }
  // Requests answered, and the most streams the client had open at once
  // after it acknowledged the lowered limit (0 without lowering).
  std::size_t answered() const { return answered_.load(); }
  std::size_t maxOpenAfterLowering() const { return maxOpenAfterLowering_.load(); }
  std::size_t connectionsAccepted() const { return connections_.load(); }
  // Handshakes that resumed an earlier TLS session.
  std::size_t resumedHandshakes() const { return resumed_.load(); }
  // With holdReading: waits until the server has stopped reading (false if
  // it did not within a minute).
  bool waitUntilHolding();
  // Lets the held connection read on (at once if it is not held yet).
  void releaseReading();
  // Bytes waiting in the server's receive queue when reading went on.
  std::size_t pendingWhenReleased() const { return pendingWhenReleased_.load(); }
  // The most TLS records that left in one write system call.
  std::size_t mostRecordsInOneWrite() const { return mostRecordsInOneWrite_.load(); }
  // Requests that arrived, and those reset with REFUSED_STREAM.
  std::size_t requests() const { return requests_.load(); }
  std::size_t refused() const { return refused_.load(); }

  struct Impl;

 private:
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> maxOpenAfterLowering_{0};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> resumed_{0};
  std::atomic<std::size_t> pendingWhenReleased_{0};
  std::atomic<std::size_t> mostRecordsInOneWrite_{0};
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> refused_{0};
  std::atomic<bool> stopping_{false};
  std::mutex holdMu_;
  std::condition_variable holdChanged_;
  bool holding_ = false;
  int listener_ = -1;
  int stopFd_ = -1;     // eventfd that wakes the server's thread
  int releaseFd_ = -1;  // eventfd that lets a held connection read on
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vantelmoor::dnsproxy::testing
