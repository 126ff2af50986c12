// HTTP/2 client session on nghttp2 for DoH exchanges: many exchanges
// multiplexed on one connection, within the server's
// SETTINGS_MAX_CONCURRENT_STREAMS.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "upstream_clock.h"
#include "upstream_exchange.h"

namespace vantelmoor::dnsproxy::upstream {

// nghttp2 does the framing, HPACK and flow control; this class only maps
// its callbacks onto exchanges. All on the owning connection's thread.
class H2Session final : public Session {
 public:
  // target and sink must outlive the session. After `streamLimit`
  // streams the session takes no more (finished()), so that its connection
  // is replaced before the 2^31 stream ids run out. `now` times the PINGs'
  // round trips (upstream_clock.h). Throws std::bad_alloc
  // when nghttp2 cannot allocate its session.
  H2Session(const Target& target, ExchangeSink& sink, std::uint32_t streamLimit = kStreamLimit,
            Now now = steadyNow());
  ~H2Session() override;
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  bool canStart() const override;
  void start(Exchange& exchange) override;
  bool abandon(Exchange& exchange) override;
  bool receive(const std::uint8_t* data, std::size_t size, std::string& error) override;
  void produce(Bytes& out, std::size_t limit) override;
  std::size_t active() const override { return active_; }
  bool finished() const override;
  bool ping() override;
  Clock::duration takePingRoundTrip() override;
  void close(const std::string& reason, CloseKind kind) override;

  // Streams the client opens at most at once, whatever the server allows.
  static constexpr std::uint32_t kMaxStreams = 128;
  // Streams per connection by default: well before client stream ids
  // (odd, below 2^31) run out.
  static constexpr std::uint32_t kStreamLimit = (1U << 30) - kMaxStreams;

 private:
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t flags, void* user);
  static int onData(nghttp2_session*, std::uint8_t flags, std::int32_t streamId,
                    const std::uint8_t* data, std::size_t length, void* user);
  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode,
                           void* user);
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t readBody(nghttp2_session*, std::int32_t streamId, std::uint8_t* buffer,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                          void* user);

  // Removes the exchange from the session (stream user data cleared).
  void detach(Exchange& exchange);

  const Target& target_;
  ExchangeSink& sink_;
  nghttp2_session* session_ = nullptr;
  std::size_t active_ = 0;
  Exchange* first_ = nullptr;     // exchanges in flight, a linked list
  bool broken_ = false;           // a fatal error or closed: no more streams
  bool goaway_ = false;           // the server sent GOAWAY
  bool connectionError_ = false;  // the server's bytes broke the whole connection
  std::uint32_t streamLimit_;     // streams opened at most, then the connection rotates
  std::string contentLength_;     // scratch for the request header
  const Now now_;
  Clock::duration pingRoundTrip_{};  // of the last PING acknowledged, zero once taken
};

}  // namespace vantelmoor::dnsproxy::upstream
